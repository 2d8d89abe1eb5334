// A volunteer's work history: every case ever assigned to the volunteer, of both kinds,
// newest first, each with the reporter's rating, plus the case total and overall rating.

#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "handlers/review.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kSelectVolunteerId = "SELECT volunteer_id FROM volunteers WHERE user_id = ? LIMIT 1";
// Reviews name their case by report id only, so a review counts for the volunteer's
// report of either kind that carries that id. Deceased codes are "BR-" and the id padded
// to at least four digits (LPAD alone would cut longer ids).
constexpr std::string_view kSelectHistory =
    "SELECT e.report_id, 'emergency' AS report_type, e.case_code,"
    " COALESCE(NULLIF(e.injury_type, ''), 'ช่วยเหลือสัตว์ฉุกเฉิน'), e.created_at, e.status,"
    " (SELECT AVG(vr.rating) FROM volunteer_reviews vr"
    "  WHERE vr.assignment_id = e.report_id AND vr.volunteer_id = e.assigned_volunteer_id)"
    " FROM emergency_reports e WHERE e.assigned_volunteer_id = ?"
    " UNION ALL"
    " SELECT d.report_id, 'deceased', CONCAT('BR-', LPAD(d.report_id, GREATEST(CHAR_LENGTH(d.report_id), 4), '0')),"
    " COALESCE(NULLIF(d.animal_type, ''), 'จัดการซากสัตว์'), d.created_at, d.status,"
    " (SELECT AVG(vr.rating) FROM volunteer_reviews vr"
    "  WHERE vr.assignment_id = d.report_id AND vr.volunteer_id = d.assigned_volunteer_id)"
    " FROM deceased_reports d WHERE d.assigned_volunteer_id = ?"
    " ORDER BY created_at DESC";
constexpr std::string_view kCountCases =
    "SELECT (SELECT COUNT(*) FROM emergency_reports WHERE assigned_volunteer_id = ?)"
    " + (SELECT COUNT(*) FROM deceased_reports WHERE assigned_volunteer_id = ?)";
constexpr std::string_view kSelectAverageRating = "SELECT AVG(rating) FROM volunteer_reviews WHERE volunteer_id = ?";

}  // namespace

void GetVolunteerHistory(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    // The query parameter first, then the header.
    std::string idText(trimSpace(r.query("user_id")));
    if (idText.empty()) idText = trimSpace(r.header("X-User-ID"));
    std::int64_t userId = 0;
    if (!parseInt(idText, userId).empty() || userId < 1 || !verifyClaim(r, userId))
        return writeError(w, 400, "Invalid user_id");

    sql::Result vol = DB->execute(kSelectVolunteerId, userId);
    if (!vol) return writeError(w, 500, "ค้นหาข้อมูลอาสาสมัครไม่สำเร็จ: " + vol.error);
    if (vol.empty()) return writeError(w, 404, "ไม่พบข้อมูลอาสาสมัคร");
    std::int64_t volunteerId = vol.rows[0].i64(0);

    createVolunteerReviewsTable();
    sql::Result res = DB->execute(kSelectHistory, volunteerId, volunteerId);
    if (!res) return writeError(w, 500, "โหลดประวัติการช่วยเหลือไม่สำเร็จ: " + res.error);

    json::Array cases;
    for (const sql::Row& row : res.rows) {
        if (row.isNull(2) || row.isNull(5)) continue;  // no case code or status: not listable
        cases.push_back(json::Map{{"case_code", row.str(2)},
                                  {"created_at", row.optTime(4)},
                                  {"rating", row.f64(6)},
                                  {"report_id", row.i64(0)},
                                  {"report_type", row.str(1)},
                                  {"status", row.str(5)},
                                  {"title", row.str(3)}});
    }

    sql::Result total = DB->execute(kCountCases, volunteerId, volunteerId);
    std::int64_t totalCases = total && !total.empty() ? total.rows[0].i64(0) : std::int64_t(cases.size());
    sql::Result avg = DB->execute(kSelectAverageRating, volunteerId);
    double averageRating = avg && !avg.empty() ? avg.rows[0].f64(0) : 0;

    writeJSON(w, json::Map{{"average_rating", averageRating},
                           {"cases", std::move(cases)},
                           {"success", true},
                           {"total_cases", totalCases},
                           {"user_id", userId},
                           {"volunteer_id", volunteerId}});
}

}  // namespace pawlert
