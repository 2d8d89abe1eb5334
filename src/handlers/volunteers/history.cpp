// A volunteer's work history: every case ever assigned to the volunteer, of both kinds,
// newest first, each with the reporter's rating, plus the case total and overall rating.
#include "core/reply.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/codes.hpp"
#include "store/rows_volunteers.hpp"
#include "store/volunteers.hpp"

namespace pawlert {
namespace {

// A review counts for the volunteer's report of its own kind.
constexpr std::string_view kSelectHistory =
    "SELECT e.report_id, 'emergency' AS report_type, e.case_code,"
    " COALESCE(NULLIF(e.injury_type, ''), 'ช่วยเหลือสัตว์ฉุกเฉิน') AS title, e.created_at, e.status,"
    " (SELECT AVG(vr.rating) FROM volunteer_reviews vr"
    "  WHERE vr.assignment_id = e.report_id AND vr.report_type = 'emergency'"
    "  AND vr.volunteer_id = e.assigned_volunteer_id) AS rating"
    " FROM emergency_reports e WHERE e.assigned_volunteer_id = ?"
    " UNION ALL"
    " SELECT d.report_id, 'deceased', NULL, COALESCE(NULLIF(d.animal_type, ''), 'จัดการซากสัตว์'), d.created_at,"
    " d.status,"
    " (SELECT AVG(vr.rating) FROM volunteer_reviews vr"
    "  WHERE vr.assignment_id = d.report_id AND vr.report_type = 'deceased'"
    "  AND vr.volunteer_id = d.assigned_volunteer_id)"
    " FROM deceased_reports d WHERE d.assigned_volunteer_id = ?"
    " ORDER BY created_at DESC";
// The two counts are summed into one row. This counts every assigned report, including rows the
// listing skips, so total_cases can exceed the number of listed cases. For example, 3 emergency
// reports (one without a case code) plus 2 deceased ones give 5 here but only 4 entries.
constexpr std::string_view kCountCases =
    "SELECT (SELECT COUNT(*) FROM emergency_reports WHERE assigned_volunteer_id = ?)"
    " + (SELECT COUNT(*) FROM deceased_reports WHERE assigned_volunteer_id = ?) AS n";
// Averages every review of the volunteer, of both report kinds, not only those tied to listed
// cases.
constexpr std::string_view kSelectAverageRating =
    "SELECT AVG(rating) AS rating FROM volunteer_reviews WHERE volunteer_id = ?";

}  // namespace

// The volunteer is looked up from the user id here, rather than read from ctx.volunteer. A lookup
// error answers 500, and no volunteer answers 404.
core::Task<void> GetVolunteerHistory(Context& ctx) {
    store::VolunteerLookup found = co_await store::findVolunteerByUser(ctx.store(), ctx.userId);
    if (!found.ok()) co_return ctx.fail(500, "ค้นหาข้อมูลอาสาสมัครไม่สำเร็จ: " + found.error);
    if (!found.volunteer) co_return ctx.fail(404, "ไม่พบข้อมูลอาสาสมัคร");
    std::int64_t volunteerId = found.volunteer->volunteerId;

    // volunteerId is bound twice, once for each branch of the UNION ALL.
    auto history = co_await ctx.store().select<store::HistoryCaseRow>(kSelectHistory, volunteerId, volunteerId);
    if (!history.ok()) co_return ctx.fail(500, "โหลดประวัติการช่วยเหลือไม่สำเร็จ: " + history.error);

    json::Array cases;
    for (const store::HistoryCaseRow& row : history) {
        // report_type is the literal each UNION branch selects, so it is either 'emergency' or
        // 'deceased'.
        bool emergency = row.report_type == "emergency";
        // An emergency report without a case code is not listable (nor is a report without a
        // status: its row is left out).
        if (emergency && !row.case_code) continue;
        // The deceased branch selects NULL as case_code, so deceased codes are derived from
        // report_id instead.
        cases.push_back(json::Map{{"case_code", emergency ? *row.case_code : store::deceasedCaseCode(row.report_id)},
                                  {"created_at", row.created_at},
                                  {"rating", row.rating},
                                  {"report_id", row.report_id},
                                  {"report_type", row.report_type},
                                  {"status", row.status},
                                  {"title", row.title}});
    }

    auto total = co_await ctx.store().selectOne<store::CountRow>(kCountCases, volunteerId, volunteerId);
    // If the count query returns no row, the number of listed cases is used instead.
    std::int64_t totalCases = total.row ? total.row->n : std::int64_t(cases.size());
    auto avg = co_await ctx.store().selectOne<store::AverageRatingRow>(kSelectAverageRating, volunteerId);
    // With no row, the overall rating is 0.
    double averageRating = avg.row ? avg.row->rating : 0;

    ctx.reply(json::Map{{"average_rating", averageRating},
                        {"cases", std::move(cases)},
                        {"success", true},
                        {"total_cases", totalCases},
                        {"user_id", ctx.userId},
                        {"volunteer_id", volunteerId}});
}

}  // namespace pawlert
