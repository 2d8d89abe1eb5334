// A volunteer's latest finished cases.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/rows_volunteers.hpp"
#include "store/volunteers.hpp"

namespace pawlert {
namespace {

// A case counts as finished by its current timeline entry when it has one, else by the
// assignment's own status.
constexpr std::string_view kSelectLatestTasks =
    "SELECT er.report_id, COALESCE(er.case_code, '') AS case_code, COALESCE(er.animal_type, 'ไม่ระบุ') AS animal_type,"
    " COALESCE(er.injury_type, '') AS injury_type, COALESCE(er.location_address, '') AS location_address,"
    " COALESCE(er.image_url, '') AS image_url, COALESCE(ct.status, ca.status, er.status) AS status,"
    " COALESCE(ca.accepted_at, ca.created_at) AS accepted_at, COALESCE(ca.updated_at, ca.created_at) AS updated_at"
    " FROM case_assignments ca"
    " JOIN emergency_reports er ON er.report_id = ca.report_id"
    " LEFT JOIN case_tracking ct ON ct.report_id = ca.report_id AND ct.report_type = 'emergency'"
    " AND ct.is_current = 1"
    " WHERE ca.volunteer_id = ? AND COALESCE(ct.status, ca.status) = 'completed'"
    " ORDER BY ca.updated_at DESC, ca.created_at DESC LIMIT 5";

// Forty equals signs, printed above and below the heading so each request's block stands out in
// the log.
constexpr std::string_view kRule40 = "========================================";

}  // namespace

// The route's rule has verified the acting user; approval is not required here.
core::Task<void> GetVolunteerLatestTask(Context& ctx) {
    std::string idLine = fmt::format("user_id = {}", ctx.userId);
    log::out({kRule40, "📋 GET VOLUNTEER LATEST TASK", idLine, kRule40});

    // The route's rule takes the user from X-User-ID, else the query user_id, but does not load
    // the volunteer record, so it is looked up here; a failed lookup and a missing record both
    // answer 404 with the same message.
    store::VolunteerLookup found = co_await store::findVolunteerByUser(ctx.store(), ctx.userId);
    if (!found.ok() || !found.volunteer) co_return ctx.fail(404, "ไม่พบข้อมูลอาสาสมัคร");
    std::int64_t volunteerId = found.volunteer->volunteerId;
    log::out(fmt::format("volunteer_id = {}", volunteerId));

    // Bound to the volunteer id, not the user id; at most five rows come back, the most recently
    // updated assignment first. No rows is not an error: the reply then has count 0 and an empty
    // tasks array.
    auto latest = co_await ctx.store().select<store::LatestTaskRow>(kSelectLatestTasks, volunteerId);
    if (!latest.ok()) {
        // The database error text is both logged and returned as the 500 message.
        log::out("❌ QUERY latest task ERROR: " + latest.error);
        co_return ctx.fail(500, latest.error);
    }

    json::Array tasks;
    for (const store::LatestTaskRow& row : latest) {
        // The address is sent twice, under location and location_address, with the same value.
        tasks.push_back(json::Map{{"accepted_at", row.accepted_at},
                                  {"animal_type", row.animal_type},
                                  {"case_code", row.case_code},
                                  {"image_url", row.image_url},
                                  {"injury_type", row.injury_type},
                                  {"location", row.location_address},
                                  {"location_address", row.location_address},
                                  {"report_id", row.report_id},
                                  {"status", row.status},
                                  {"updated_at", row.updated_at}});
    }
    log::out(fmt::format("📋 found {} latest tasks", tasks.size()));
    // count is the number of rows returned, so 0 to 5.
    ctx.reply(json::Map{{"count", tasks.size()}, {"success", true}, {"tasks", tasks}});
}

}  // namespace pawlert
