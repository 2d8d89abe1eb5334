// The open deceased reports for an approved volunteer, with province and case type;
// failures are JSON objects.
#include <optional>

#include "core/reply.hpp"
#include "handlers/body_retrieval.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// Any approved row will do; the area is only echoed in the reply and never filters the list.
constexpr std::string_view kSelectWorkingArea =
    "SELECT COALESCE(working_area, '') FROM volunteers WHERE user_id = ? AND is_approved = 1 LIMIT 1";
// Unlike the emergency list, there is no province condition: every pending, unassigned deceased
// report is returned, newest first. animal_type and status are left without COALESCE, so they can
// be NULL.
constexpr std::string_view kSelectOpenReports =
    "SELECT report_id, animal_type, COALESCE(location_address, ''), COALESCE(location_lat, 0),"
    " COALESCE(location_lng, 0), COALESCE(image_url, ''), COALESCE(notes, ''), COALESCE(province, ''), status,"
    " created_at FROM deceased_reports"
    " WHERE status = 'pending' AND assigned_volunteer_id IS NULL ORDER BY created_at DESC";

}  // namespace

// Lists the open deceased reports for an approved volunteer. Every failure, including a 401 for a
// missing user id, is a JSON failure object.
void GetVolunteerDeceasedCases(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    UserIdResult user = getVolunteerUserID(r);
    if (!user.ok()) return writeJSONFailure(w, 401, "ไม่พบ User ID");
    if (!hasVolunteerRole(user.id)) return writeJSONFailure(w, 403, "บัญชีนี้ไม่ใช่อาสาสมัคร");
    sql::Result area = DB->execute(kSelectWorkingArea, user.id);
    // An approved volunteer row is required before anything is listed, even though its area
    // filters nothing.
    if (!area || area.empty()) return writeJSONFailure(w, 404, "ไม่พบข้อมูลพื้นที่ของอาสาสมัคร");

    sql::Result res = DB->execute(kSelectOpenReports);
    if (!res) return writeJSONFailure(w, 500, "ไม่สามารถโหลดรายการงานได้: " + res.error);
    json::Array cases;
    for (const sql::Row& row : res.rows) {
        if (row.isNull(1)) continue;  // a report without an animal type is not listed
        std::int64_t id = row.i64(0);
        // case_code is built from the id by deceasedCaseCode, not read from the table.
        cases.emplace_back(json::Map{{"animal_type", row.str(1)},
                                     {"case_code", deceasedCaseCode(id)},
                                     {"case_type", "deceased"},
                                     {"created_at", row.optTime(9)},
                                     {"image_url", row.str(5)},
                                     {"location_address", row.str(2)},
                                     {"location_lat", row.f64(3)},
                                     {"location_lng", row.f64(4)},
                                     {"notes", row.str(6)},
                                     {"province", row.str(7)},
                                     {"report_id", id},
                                     {"status", row.str(8)}});
    }

    // The count is taken before the array is moved into the reply.
    std::size_t count = cases.size();
    writeJSON(w, json::Map{{"cases", std::move(cases)},
                           {"count", count},
                           {"success", true},
                           {"user_id", user.id},
                           {"working_area", trimSpace(area.rows[0].str(0))}});
}

}  // namespace pawlert
