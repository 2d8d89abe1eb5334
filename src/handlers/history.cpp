// Report history: a reporter's own reports, and a volunteer's latest finished cases.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/route.hpp"
#include "store/codes.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// Emergency history, newest first: case_code is a stored column here, unlike the deceased history.
constexpr std::string_view kSelectEmergencyHistory =
    "SELECT report_id, case_code, animal_type, injury_type, severity_level, location_address, image_url, status,"
    " created_at FROM emergency_reports WHERE user_id = ? ORDER BY created_at DESC";
// The deceased table has no case_code column, so the code shown for each row is built from
// report_id further down.
constexpr std::string_view kSelectDeceasedHistory =
    "SELECT report_id, animal_type, location_address, image_url, status, created_at"
    " FROM deceased_reports WHERE user_id = ? ORDER BY created_at DESC";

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

// Forty '=' characters, written above and below the latest-task heading to frame it in the log.
constexpr std::string_view kRule40 = "========================================";

}  // namespace

// The query type picks the table: only the exact text "deceased" reads deceased reports. Any other
// value, including an empty or missing type or "Deceased", reads emergency reports.
void GetUserReports(Context& ctx) {
    std::string type = ctx.req.query("type");
    log::out(fmt::format("🔍 user_id={}, type={}", ctx.userId, type));
    // These three headers together ask HTTP/1.1 and HTTP/1.0 caches not to keep the list, so a
    // client always sees current statuses.
    ctx.res.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    ctx.res.set("Pragma", "no-cache");
    ctx.res.set("Expires", "0");

    bool deceased = type == "deceased";
    sql::Result res = ctx.store().execute(deceased ? kSelectDeceasedHistory : kSelectEmergencyHistory, ctx.userId);
    // Returning the void result of fail ends the handler right after the 500 answer.
    if (!res) return ctx.fail(500, "Failed to get reports: " + res.error);

    json::Array reports;
    std::string summary;
    for (const sql::Row& row : res.rows) {
        // Every value must be readable as text: a row with a NULL is left out.
        std::string err =
            deceased
                ? row.nullError({"report_id", "animal_type", "location_address", "image_url", "status", "created_at"},
                                "string")
                : row.nullError({"report_id", "case_code", "animal_type", "injury_type", "severity_level",
                                 "location_address", "image_url", "status", "created_at"},
                                "string");
        // A row that cannot be read is only logged and skipped, so the reply is still 200 and
        // lists the rest. For example, three rows with one NULL image_url give two reports.
        if (!err.empty()) {
            log::out((deceased ? "❌ SCAN deceased ERROR: " : "❌ SCAN emergency ERROR: ") + err);
            continue;
        }
        std::int64_t id = row.i64("report_id");
        // Deceased rows have no stored code, so one is derived from the report id; emergency rows
        // use their stored case_code.
        std::string code = deceased ? store::deceasedHistoryCode(id) : row.str("case_code");
        std::string status = row.str("status");
        // Gathers one line per listed report so that the whole listing is logged in a single entry
        // after the loop.
        summary += fmt::format("\n   - {} → status = {}", code, status);
        if (deceased) {
            reports.push_back(json::Map{{"animal_type", row.str("animal_type")},
                                        {"case_code", code},
                                        {"created_at", row.time("created_at")},
                                        {"image_url", row.str("image_url")},
                                        {"location_address", row.str("location_address")},
                                        {"report_id", id},
                                        {"status", status}});
        } else {
            // The emergency form adds injury_type and renames severity_level to "severity"; the
            // deceased form has neither.
            reports.push_back(json::Map{{"animal_type", row.str("animal_type")},
                                        {"case_code", code},
                                        {"created_at", row.time("created_at")},
                                        {"image_url", row.str("image_url")},
                                        {"injury_type", row.str("injury_type")},
                                        {"location_address", row.str("location_address")},
                                        {"report_id", id},
                                        {"severity", row.str("severity_level")},
                                        {"status", status}});
        }
    }
    log::out(fmt::format("📋 found {} reports{}", reports.size(), summary));
    // With no readable rows the reply is an empty JSON array, not an error.
    ctx.reply(reports);
}

// The route's rule has verified the acting user; approval is not required here.
void GetVolunteerLatestTask(Context& ctx) {
    std::string idLine = fmt::format("user_id = {}", ctx.userId);
    log::out({kRule40, "📋 GET VOLUNTEER LATEST TASK", idLine, kRule40});

    // A failed lookup and a user with no volunteer record both answer 404, so a store error here
    // looks like "not found".
    store::VolunteerLookup found = store::findVolunteerByUser(ctx.store(), ctx.userId);
    if (!found.ok() || !found.volunteer) return ctx.fail(404, "ไม่พบข้อมูลอาสาสมัคร");
    std::int64_t volunteerId = found.volunteer->volunteerId;
    log::out(fmt::format("volunteer_id = {}", volunteerId));

    // The query takes the volunteer id, not the user id, because assignments are keyed by
    // volunteer.
    sql::Result res = ctx.store().execute(kSelectLatestTasks, volunteerId);
    if (!res) {
        log::out("❌ QUERY latest task ERROR: " + res.error);
        return ctx.fail(500, res.error);
    }

    json::Array tasks;
    for (const sql::Row& row : res.rows) {
        // The times are read as optional because both COALESCE inputs may be NULL. "location" and
        // "location_address" carry the same value under two names.
        tasks.push_back(json::Map{{"accepted_at", row.optTime("accepted_at")},
                                  {"animal_type", row.str("animal_type")},
                                  {"case_code", row.str("case_code")},
                                  {"image_url", row.str("image_url")},
                                  {"injury_type", row.str("injury_type")},
                                  {"location", row.str("location_address")},
                                  {"location_address", row.str("location_address")},
                                  {"report_id", row.i64("report_id")},
                                  {"status", row.str("status")},
                                  {"updated_at", row.optTime("updated_at")}});
    }
    log::out(fmt::format("📋 found {} latest tasks", tasks.size()));
    // The count is the number of rows listed, at most 5 by the query's LIMIT, and 0 with an empty
    // tasks array when the volunteer has no completed cases.
    ctx.reply(json::Map{{"count", tasks.size()}, {"success", true}, {"tasks", tasks}});
}

}  // namespace pawlert
