// The open deceased reports for an approved volunteer, with province and case type;
// failures are JSON objects.
#include "core/reply.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/codes.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kSelectOpenReports =
    "SELECT report_id, animal_type, COALESCE(location_address, '') AS location_address,"
    " COALESCE(location_lat, 0) AS location_lat, COALESCE(location_lng, 0) AS location_lng,"
    " COALESCE(image_url, '') AS image_url, COALESCE(notes, '') AS notes, COALESCE(province, '') AS province,"
    " status, created_at FROM deceased_reports"
    " WHERE status = 'pending' AND assigned_volunteer_id IS NULL ORDER BY created_at DESC";

}  // namespace

// The route's rule has found the approved volunteer record.
void GetVolunteerDeceasedCases(Context& ctx) {
    sql::Result res = ctx.store().execute(kSelectOpenReports);
    if (!res) return ctx.fail(500, "ไม่สามารถโหลดรายการงานได้: " + res.error);
    json::Array cases;
    for (const sql::Row& row : res.rows) {
        if (row.isNull("animal_type")) continue;  // a report without an animal type is not listed
        std::int64_t id = row.i64("report_id");
        cases.emplace_back(json::Map{{"animal_type", row.str("animal_type")},
                                     {"case_code", store::deceasedCaseCode(id)},
                                     {"case_type", "deceased"},
                                     {"created_at", row.optTime("created_at")},
                                     {"image_url", row.str("image_url")},
                                     {"location_address", row.str("location_address")},
                                     {"location_lat", row.f64("location_lat")},
                                     {"location_lng", row.f64("location_lng")},
                                     {"notes", row.str("notes")},
                                     {"province", row.str("province")},
                                     {"report_id", id},
                                     {"status", row.str("status")}});
    }

    std::size_t count = cases.size();
    ctx.reply(json::Map{{"cases", std::move(cases)},
                        {"count", count},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"working_area", trimSpace(ctx.volunteer->workingArea)}});
}

}  // namespace pawlert
