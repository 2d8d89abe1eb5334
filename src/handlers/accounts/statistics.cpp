// The reporter's home-screen figures: counts of the user's reports by state, split by
// kind, and the three latest reports of either kind.
#include <fmt/format.h>

#include "core/log.hpp"
#include "handlers/accounts/accounts.hpp"
#include "routes/route.hpp"
#include "store/codes.hpp"

namespace pawlert {
namespace {

// Total, completed and in-progress counts of one user's reports of each kind; a NULL
// status or one outside both groups counts only in the total.
constexpr std::string_view kCountEmergency =
    "SELECT COUNT(*) AS total, COALESCE(SUM(status IN ('completed', 'collected')), 0) AS completed,"
    " COALESCE(SUM(status IN ('pending', 'assigned', 'accepted', 'arriving', 'arrived', 'in_progress')), 0)"
    " AS in_progress FROM emergency_reports WHERE user_id = ?";
constexpr std::string_view kCountDeceased =
    "SELECT COUNT(*) AS total, COALESCE(SUM(status IN ('completed', 'collected')), 0) AS completed,"
    " COALESCE(SUM(status IN ('pending', 'assigned', 'accepted', 'arriving', 'arrived', 'in_progress')), 0)"
    " AS in_progress FROM deceased_reports WHERE user_id = ?";

// Both kinds in one shape; the case code is made from the stored one or the id below.
constexpr std::string_view kSelectActivities =
    "(SELECT report_id AS id, case_code, COALESCE(animal_type, 'สัตว์') AS animal_type,"
    " COALESCE(injury_type, 'เหตุฉุกเฉิน') AS title, COALESCE(status, 'pending') AS status, created_at,"
    " 'emergency' AS report_type"
    " FROM emergency_reports WHERE user_id = ?)"
    " UNION ALL"
    " (SELECT report_id, NULL, COALESCE(animal_type, 'สัตว์'), 'ซากสัตว์', COALESCE(status, 'pending'), created_at,"
    " 'deceased' FROM deceased_reports WHERE user_id = ?)"
    " ORDER BY created_at DESC LIMIT 3";

constexpr std::string_view kRule40 = "========================================";

struct Counts {
    std::int64_t total = 0, completed = 0, inProgress = 0;
};

// One kind's counts; a failing query leaves them 0.
Counts countReports(store::Store& store, std::string_view query, std::int64_t userId) {
    sql::Result res = store.execute(query, userId);
    const sql::Row* row = res.first();
    if (!row) return {};
    return {row->i64("total"), row->i64("completed"), row->i64("in_progress")};
}

json::Map countsObject(const Counts& c) {
    return {{"completed", c.completed}, {"in_progress", c.inProgress}, {"total", c.total}};
}

}  // namespace

void GetUserStats(Context& ctx) {
    ctx.res.set("Content-Type", std::string(kJsonUtf8));
    ctx.res.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    if (!ctx.identify()) return;
    std::int64_t userId = ctx.userId;

    std::string idLine = fmt::format("user_id = {}", userId);
    log::out({kRule40, "📊 GET USER STATS + ACTIVITIES", idLine, kRule40});

    Counts emergency = countReports(ctx.store(), kCountEmergency, userId);
    Counts deceased = countReports(ctx.store(), kCountDeceased, userId);
    std::string emergencyLine = fmt::format("📊 Emergency: total={} completed={} in_progress={}", emergency.total,
                                            emergency.completed, emergency.inProgress);
    std::string deceasedLine = fmt::format("📊 Deceased:  total={} completed={} in_progress={}", deceased.total,
                                           deceased.completed, deceased.inProgress);
    log::out({emergencyLine, deceasedLine});

    json::Array activities;
    sql::Result res = ctx.store().execute(kSelectActivities, userId, userId);
    if (!res) log::out("❌ Activities query error: " + res.error);
    for (const sql::Row& row : res.rows) {
        if (std::string err = row.nullError({"created_at"}); !err.empty()) {
            log::out("❌ Scan activity error: " + err);
            continue;
        }
        std::int64_t id = row.i64("id");
        bool deceasedReport = row.str("report_type") == "deceased";
        activities.emplace_back(
            json::Map{{"animal_type", row.str("animal_type")},
                      {"case_code", deceasedReport ? store::deceasedCaseCode(id)
                                                   : store::emergencyCaseCode(row.optStr("case_code"), id)},
                      {"created_at", row.time("created_at")},
                      {"id", id},
                      {"report_type", row.str("report_type")},
                      {"status", row.str("status")},
                      {"title", row.str("title")}});
    }
    log::out(fmt::format("📋 Activities: {} รายการ", activities.size()));

    Counts all{emergency.total + deceased.total, emergency.completed + deceased.completed,
               emergency.inProgress + deceased.inProgress};
    json::Map stats = countsObject(all);
    stats.emplace("breakdown", json::Map{{"deceased", countsObject(deceased)}, {"emergency", countsObject(emergency)}});
    ctx.reply(json::Map{{"activities", activities}, {"stats", stats}, {"success", true}, {"user_id", userId}});
}

}  // namespace pawlert
