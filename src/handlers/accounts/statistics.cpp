// The reporter's home-screen figures: counts of the user's reports by state, split by
// kind, and the three latest reports of either kind.
#include <fmt/format.h>

#include "core/log.hpp"
#include "handlers/accounts/accounts.hpp"
#include "routes/route.hpp"
#include "store/codes.hpp"
#include "store/rows_accounts.hpp"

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
core::Task<Counts> countReports(store::Store& store, std::string_view query, std::int64_t userId) {
    store::One<store::ReportCountsRow> res = co_await store.selectOne<store::ReportCountsRow>(query, userId);
    if (!res.row) co_return Counts{};
    co_return Counts{res.row->total, res.row->completed, res.row->in_progress};
}

json::Map countsObject(const Counts& c) {
    return {{"completed", c.completed}, {"in_progress", c.inProgress}, {"total", c.total}};
}

}  // namespace

core::Task<void> GetUserStats(Context& ctx) {
    ctx.res.set("Content-Type", std::string(kJsonUtf8));
    ctx.res.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    if (const bool holds = !co_await ctx.identify(); holds) co_return;
    std::int64_t userId = ctx.userId;

    std::string idLine = fmt::format("user_id = {}", userId);
    log::out({kRule40, "📊 GET USER STATS + ACTIVITIES", idLine, kRule40});

    Counts emergency = co_await countReports(ctx.store(), kCountEmergency, userId);
    Counts deceased = co_await countReports(ctx.store(), kCountDeceased, userId);
    std::string emergencyLine = fmt::format("📊 Emergency: total={} completed={} in_progress={}", emergency.total,
                                            emergency.completed, emergency.inProgress);
    std::string deceasedLine = fmt::format("📊 Deceased:  total={} completed={} in_progress={}", deceased.total,
                                           deceased.completed, deceased.inProgress);
    log::out({emergencyLine, deceasedLine});

    json::Array activities;
    sql::Result res = co_await ctx.store().execute(kSelectActivities, userId, userId);
    if (!res) log::out("❌ Activities query error: " + res.error);
    // A row without its date is left out, with a line for each.
    store::Rows<store::ActivityRow> rows = store::readRows<store::ActivityRow>(res);
    for (std::size_t skipped = res.rows.size() - rows.size(); skipped > 0; --skipped)
        log::out("❌ Scan activity error: " + rows.unreadable);
    for (const store::ActivityRow& a : rows) {
        bool deceasedReport = a.report_type == "deceased";
        activities.emplace_back(json::Map{
            {"animal_type", a.animal_type},
            {"case_code", deceasedReport ? store::deceasedCaseCode(a.id) : store::emergencyCaseCode(a.case_code, a.id)},
            {"created_at", a.created_at},
            {"id", a.id},
            {"report_type", a.report_type},
            {"status", a.status},
            {"title", a.title}});
    }
    log::out(fmt::format("📋 Activities: {} รายการ", activities.size()));

    Counts all{emergency.total + deceased.total, emergency.completed + deceased.completed,
               emergency.inProgress + deceased.inProgress};
    json::Map stats = countsObject(all);
    stats.emplace("breakdown", json::Map{{"deceased", countsObject(deceased)}, {"emergency", countsObject(emergency)}});
    ctx.reply(json::Map{{"activities", activities}, {"stats", stats}, {"success", true}, {"user_id", userId}});
}

}  // namespace pawlert
