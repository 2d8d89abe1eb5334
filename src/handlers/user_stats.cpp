// The reporter's home-screen figures: counts of the user's reports by state, split by
// kind, and the three latest reports of either kind.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// Total, completed and in-progress counts of one user's reports of each kind; a NULL
// status or one outside both groups counts only in the total.
constexpr std::string_view kCountEmergency =
    "SELECT COUNT(*), COALESCE(SUM(status IN ('completed', 'collected')), 0),"
    " COALESCE(SUM(status IN ('pending', 'assigned', 'accepted', 'arriving', 'arrived', 'in_progress')), 0)"
    " FROM emergency_reports WHERE user_id = ?";
// Same column shape as kCountEmergency. In MySQL each IN test counts as 1 or 0, and COALESCE turns
// the NULL that SUM gives over no rows into 0.
constexpr std::string_view kCountDeceased =
    "SELECT COUNT(*), COALESCE(SUM(status IN ('completed', 'collected')), 0),"
    " COALESCE(SUM(status IN ('pending', 'assigned', 'accepted', 'arriving', 'arrived', 'in_progress')), 0)"
    " FROM deceased_reports WHERE user_id = ?";

// Both kinds in one shape: id, case_code, animal_type, title, status, created_at, report_type.
// A deceased report's code is its id zero-padded to at least four digits.
constexpr std::string_view kSelectActivities =
    "(SELECT report_id AS id, COALESCE(case_code, CONCAT('SOS-', report_id)) AS case_code,"
    " COALESCE(animal_type, 'สัตว์') AS animal_type, COALESCE(injury_type, 'เหตุฉุกเฉิน') AS title,"
    " COALESCE(status, 'pending') AS status, created_at, 'emergency' AS report_type"
    " FROM emergency_reports WHERE user_id = ?)"
    " UNION ALL"
    " (SELECT report_id, CONCAT('BR-', LPAD(report_id, GREATEST(CHAR_LENGTH(report_id), 4), '0')),"
    " COALESCE(animal_type, 'สัตว์'), 'ซากสัตว์', COALESCE(status, 'pending'), created_at, 'deceased'"
    " FROM deceased_reports WHERE user_id = ?)"
    " ORDER BY created_at DESC LIMIT 3";

// Forty '=' characters, used as the log banner's top and bottom lines.
constexpr std::string_view kRule40 = "========================================";

struct Counts {
    std::int64_t total = 0, completed = 0, inProgress = 0;
};

// One kind's counts; a failing query leaves them 0.
Counts countReports(std::string_view query, std::int64_t userId) {
    sql::Result res = DB->execute(query, userId);
    if (!res || res.empty()) return {};
    const sql::Row& row = res.rows[0];
    return {row.i64(0), row.i64(1), row.i64(2)};
}

json::Map countsObject(const Counts& c) {
    return {{"completed", c.completed}, {"in_progress", c.inProgress}, {"total", c.total}};
}

}  // namespace

// Both headers are set before any reply is written, so the 401 carries them as well. The user id
// comes from the X-User-ID header, else the user_id query parameter, and is not trimmed.
void GetUserStats(Response& w, const Request& r) {
    w.set("Content-Type", std::string(kJsonUtf8));
    w.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");

    std::string idText(r.header("X-User-ID"));
    if (idText.empty()) idText = r.query("user_id");
    std::int64_t userId = 0;
    // A parse failure, a non-positive id and a failed token check all give the same 401.
    if (!parseInt(idText, userId).empty() || userId < 1 || !verifyClaim(r, userId))
        return writeJSONFailure(w, 401, "ไม่พบ User ID");

    std::string idLine = fmt::format("user_id = {}", userId);
    log::out({kRule40, "📊 GET USER STATS + ACTIVITIES", idLine, kRule40});

    Counts emergency = countReports(kCountEmergency, userId);
    Counts deceased = countReports(kCountDeceased, userId);
    std::string emergencyLine = fmt::format("📊 Emergency: total={} completed={} in_progress={}", emergency.total,
                                            emergency.completed, emergency.inProgress);
    std::string deceasedLine = fmt::format("📊 Deceased:  total={} completed={} in_progress={}", deceased.total,
                                           deceased.completed, deceased.inProgress);
    log::out({emergencyLine, deceasedLine});

    json::Array activities;
    sql::Result res = DB->execute(kSelectActivities, userId, userId);
    // A failed activities query is only logged; the stats are still sent.
    if (!res) log::out("❌ Activities query error: " + res.error);
    for (const sql::Row& row : res.rows) {
        // A row with a NULL created_at is skipped with a logged message, so fewer than three
        // activities can come back.
        if (row.isNull(5)) {
            log::out(R"(❌ Scan activity error: sql: Scan error on column index 5, name "created_at": )"
                     "converting NULL is unsupported");
            continue;
        }
        activities.emplace_back(json::Map{{"animal_type", row.str(2)},
                                          {"case_code", row.str(1)},
                                          {"created_at", row.time(5)},
                                          {"id", row.i64(0)},
                                          {"report_type", row.str(6)},
                                          {"status", row.str(4)},
                                          {"title", row.str(3)}});
    }
    log::out(fmt::format("📋 Activities: {} รายการ", activities.size()));

    // Summed per field: emergency total 2 with 1 completed plus deceased total 3 with 0 completed
    // gives total 5 with 1 completed.
    Counts all{emergency.total + deceased.total, emergency.completed + deceased.completed,
               emergency.inProgress + deceased.inProgress};
    json::Map stats = countsObject(all);
    // The breakdown keeps each kind's own counts next to the summed figures.
    stats.emplace("breakdown", json::Map{{"deceased", countsObject(deceased)}, {"emergency", countsObject(emergency)}});
    writeJSON(w, json::Map{{"activities", activities}, {"stats", stats}, {"success", true}, {"user_id", userId}});
}

}  // namespace pawlert
