// The administrators' home screen in one reply: headline counters with today's changes, a
// seven-day chart, the most frequent injury types, the newest emergency reports and the
// most reported animal types. Every figure falls back to 0 or [] on its own.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "handlers/administration/administration.hpp"
#include "handlers/administration/figures.hpp"
#include "routes/route.hpp"
#include "store/rows_administration.hpp"

namespace pawlert {
namespace {

using namespace store::administration;

// The counts of one kind of report: all of them, today's by the database's date, and one for
// each day of the chart (bound as [day, next day), so the created_at index serves them).
std::string reportFigures(std::string_view table) {
    // The total and today's count come first; today uses the database's CURDATE(), while the seven
    // day columns are bound from the service's local date, so the two can disagree when the two
    // clocks sit in different zones.
    std::string q = fmt::format(
        "SELECT (SELECT COUNT(*) FROM {0}) AS total, (SELECT COUNT(*) FROM {0}"
        " WHERE created_at >= CURDATE() AND created_at < CURDATE() + INTERVAL 1 DAY) AS today",
        table);
    // Each day column carries two placeholders, start and end, so the statement takes fourteen
    // parameters, bound in reportCounts as pairs from day0 (the oldest) to day6 (today).
    for (int day = 0; day < 7; ++day)
        q += fmt::format(", (SELECT COUNT(*) FROM {} WHERE created_at >= ? AND created_at < ?) AS day{}", table, day);
    return q;
}
// Built once at load; only the table name differs between the two kinds, so both give the same
// ReportFigures columns.
const std::string kEmergencyFigures = reportFigures("emergency_reports");
const std::string kDeceasedFigures = reportFigures("deceased_reports");
// Current timeline entries of both kinds.
constexpr std::string_view kTrackingFigures =
    "SELECT (SELECT COUNT(*) FROM case_tracking WHERE is_current = 1"
    " AND status IN ('accepted', 'assigned', 'arriving', 'arrived', 'in_progress')) AS in_progress,"
    " (SELECT COUNT(*) FROM case_tracking WHERE is_current = 1 AND status = 'completed') AS completed,"
    " (SELECT COUNT(*) FROM case_tracking WHERE is_current = 1 AND status = 'completed'"
    " AND created_at >= CURDATE() AND created_at < CURDATE() + INTERVAL 1 DAY) AS completed_today";
// Grouped by the column first (its index gives the groups in order), then the NULL group
// joins the label "อื่นๆ".
constexpr std::string_view kSelectTypes =
    "SELECT COALESCE(label, 'อื่นๆ') AS label, SUM(n) AS count"
    " FROM (SELECT injury_type AS label, COUNT(*) AS n FROM emergency_reports GROUP BY injury_type) g"
    " GROUP BY 1 ORDER BY count DESC, label LIMIT 6";
// The shown status prefers the current timeline entry, then the report's own status, then
// 'pending'.
constexpr std::string_view kSelectRecent =
    "SELECT e.report_id, e.case_code, e.animal_type, e.injury_type, e.severity_level, e.location_lat,"
    " e.location_lng, e.location_address, COALESCE(ct.status, e.status, 'pending') AS status, e.image_url,"
    " e.created_at, vu.full_name AS volunteer_name"
    " FROM emergency_reports e"
    " LEFT JOIN case_tracking ct ON ct.report_id = e.report_id AND ct.report_type = 'emergency' AND ct.is_current = 1"
    " LEFT JOIN volunteers v ON v.volunteer_id = e.assigned_volunteer_id"
    " LEFT JOIN users vu ON vu.user_id = v.user_id"
    " ORDER BY e.created_at DESC, e.report_id DESC LIMIT 5";
// Severity texts outside both lists count toward total but toward neither critical nor normal, so
// critical + normal can be less than total.
constexpr std::string_view kSelectAnimals =
    "SELECT COALESCE(type, 'อื่นๆ') AS type, SUM(total) AS total, SUM(critical) AS critical, SUM(normal) AS normal"
    " FROM (SELECT animal_type AS type, COUNT(*) AS total,"
    " COUNT(CASE WHEN severity_level IN ('critical', 'high', 'วิกฤต', 'ด่วนมาก') THEN 1 END) AS critical,"
    " COUNT(CASE WHEN severity_level IN ('medium', 'low', 'ปานกลาง', 'ปกติ') THEN 1 END) AS normal"
    " FROM emergency_reports GROUP BY animal_type) g"
    " GROUP BY 1 ORDER BY total DESC, type LIMIT 3";
// Deceased reports of each kept animal type, by exact type (NULL for an absent group counts 0).
constexpr std::string_view kCountDeceasedOfTypes =
    "SELECT (SELECT COUNT(*) FROM deceased_reports WHERE animal_type = ?) AS n0,"
    " (SELECT COUNT(*) FROM deceased_reports WHERE animal_type = ?) AS n1,"
    " (SELECT COUNT(*) FROM deceased_reports WHERE animal_type = ?) AS n2";

// Six colors, one per row that kSelectTypes can return under its LIMIT 6; injuryTypes gives them
// out in row order.
constexpr std::array<std::string_view, 6> kTypeColors = {"#00897B", "#FF7043", "#7E57C2",
                                                         "#42A5F5", "#FFA726", "#66BB6A"};
// Forty '=' characters framing the log banner.
const std::string kRule40(40, '=');

// The seven chart days by the service's local date, the oldest first.
std::array<std::chrono::year_month_day, 7> chartDays() {
    using namespace std::chrono;
    sys_days today = localToday();
    std::array<year_month_day, 7> out;
    // out[0] is six days before today and out[6] is today, so the chart reads left to right,
    // oldest first.
    for (int i = 0; i < 7; ++i) out[i] = year_month_day(today - days(6 - i));
    return out;
}

std::string isoDate(const std::chrono::year_month_day& d) {
    // Zero-padded so the texts compare as dates: month 3, day 9 gives "-03-09".
    return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// The counts of one kind of report; every figure 0 when the statement fails.
core::Task<ReportFigures> reportCounts(store::Store& store, const std::string& query,
                                       const std::array<std::chrono::year_month_day, 7>& days) {
    // Each day adds its start and the following day as an exclusive end; adding one day through
    // sys_days rolls past a month's last day into the next month's first.
    std::vector<sql::Param> bounds;
    for (const auto& day : days) {
        bounds.emplace_back(isoDate(day));
        bounds.emplace_back(isoDate(std::chrono::sys_days(day) + std::chrono::days(1)));
    }
    sql::Result res = co_await store.exec(query, bounds);
    // A failed statement or a missing row gives a default ReportFigures, so every count reads 0
    // and the reply still goes out.
    co_return figuresOf(store::readOne<ReportFigures>(res));
}

json::Record statCards(const ReportFigures& emergency, const ReportFigures& deceased, const TrackingFigures& tracking) {
    // "general" is half the emergency total by integer division (7 gives 3); its daily change and
    // that of in_progress are always 0.
    return json::Record{{"emergency", emergency.total},
                        {"general", emergency.total / 2},
                        {"deceased", deceased.total},
                        {"in_progress", tracking.in_progress},
                        {"completed", tracking.completed},
                        {"today_change", json::Record{{"emergency", emergency.today},
                                                      {"general", 0},
                                                      {"deceased", deceased.today},
                                                      {"in_progress", 0},
                                                      {"completed", tracking.completed_today}}}};
}

json::Array weeklyChart(const std::array<std::chrono::year_month_day, 7>& days, const ReportFigures& emergency,
                        const ReportFigures& deceased) {
    json::Array points;
    for (std::size_t i = 0; i < days.size(); ++i) {
        // ReportFigures::days holds member pointers to day0..day6 in order, so index i picks the
        // column counted for days[i].
        std::int64_t count = emergency.*ReportFigures::days[i];
        // The label is day/month, e.g. "09/03"; "general" is again half the day's emergency count,
        // rounded down.
        points.emplace_back(
            json::Record{{"date", fmt::format("{:02}/{:02}", unsigned(days[i].day()), unsigned(days[i].month()))},
                         {"emergency", count},
                         {"general", count / 2},
                         {"deceased", deceased.*ReportFigures::days[i]}});
    }
    return points;
}

core::Task<json::Array> injuryTypes(store::Store& store) {
    json::Array types;
    auto res = co_await store.select<InjuryTypeCount>(kSelectTypes);
    // A failed query yields an empty list instead of failing the whole dashboard.
    if (!res.ok()) co_return std::move(types);
    for (const InjuryTypeCount& t : res) {
        // Stops once every color is used, so kTypeColors[types.size()] never indexes past the end;
        // the first row gets the first color.
        if (types.size() == kTypeColors.size()) break;
        types.emplace_back(json::Record{{"label", t.label}, {"count", t.count}, {"color", kTypeColors[types.size()]}});
    }
    co_return std::move(types);
}

// Reports without a creation time cannot be shown and are left out.
core::Task<json::Array> recentCases(store::Store& store) {
    json::Array recent;
    auto res = co_await store.select<RecentCase>(kSelectRecent);
    // As with the other lists, a failed query yields [] and the reply goes on.
    if (!res.ok()) co_return std::move(recent);
    for (const RecentCase& c : res) {
        recent.emplace_back(json::Record{{"report_id", c.report_id},
                                         {"case_code", c.case_code},
                                         {"animal_type", c.animal_type},
                                         {"injury_type", c.injury_type},
                                         {"severity", c.severity_level},
                                         {"latitude", c.location_lat},
                                         {"longitude", c.location_lng},
                                         {"location_address", c.location_address},
                                         {"status", c.status},
                                         {"image_url", c.image_url},
                                         {"created_at", utcDateTimeText(c.created_at)},
                                         {"volunteer_name", c.volunteer_name}});
    }
    co_return std::move(recent);
}

core::Task<json::Array> animalTypes(store::Store& store) {
    json::Array animals;
    auto res = co_await store.select<AnimalFigures>(kSelectAnimals);
    if (!res.ok()) co_return std::move(animals);
    // The parameters start as NULL, one per counted column, and only as many as there are rows are
    // replaced with a row's type, so positions without a row count nothing.
    std::vector<sql::Param> types(DeceasedOfTypes::counts.size(), sql::Param(nullptr));
    for (std::size_t i = 0; i < res.size() && i < types.size(); ++i) types[i] = res.rows[i].type;
    DeceasedOfTypes deceased;
    // With no animal rows the deceased query is skipped and every deceased count stays at its
    // default.
    if (!res.empty()) {
        sql::Result counted = co_await store.exec(kCountDeceasedOfTypes, types);
        deceased = figuresOf(store::readOne<DeceasedOfTypes>(counted));
    }
    for (std::size_t i = 0; i < res.size(); ++i) {
        const AnimalFigures& a = res.rows[i];
        animals.emplace_back(
            json::Record{{"type", a.type},
                         {"total", a.total},
                         {"critical", a.critical},
                         {"normal", a.normal},
                         {"deceased", i < DeceasedOfTypes::counts.size() ? deceased.*DeceasedOfTypes::counts[i] : 0}});
    }
    co_return std::move(animals);
}

}  // namespace

core::Task<void> GetAdminDashboardOverview(Context& ctx) {
    // Writes a banner to the service log on each request; nothing about it goes into the reply.
    log::out({kRule40, "ADMIN DASHBOARD OVERVIEW", kRule40});
    store::Store& store = ctx.store();
    // Computed once and passed to both reportCounts calls and to weeklyChart, so the chart labels
    // match the ranges that were counted.
    auto days = chartDays();
    // The statements run one after another; each helper swallows its own failure, so this handler
    // never replies with an error.
    ReportFigures emergency = co_await reportCounts(store, kEmergencyFigures, days);
    ReportFigures deceased = co_await reportCounts(store, kDeceasedFigures, days);
    auto tracking = co_await figures<TrackingFigures>(store, kTrackingFigures);
    json::Record cards = statCards(emergency, deceased, tracking);
    json::Array weekly = weeklyChart(days, emergency, deceased);
    json::Array types = co_await injuryTypes(store);
    json::Array recent = co_await recentCases(store);
    json::Array animals = co_await animalTypes(store);
    ctx.reply(json::Map{{"animals", std::move(animals)},
                        {"cards", std::move(cards)},
                        {"generated_at", localDateTimeText()},
                        {"recent", std::move(recent)},
                        {"success", true},
                        {"types", std::move(types)},
                        {"weekly", std::move(weekly)}});
}

}  // namespace pawlert
