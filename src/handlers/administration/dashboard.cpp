// The administrators' home screen in one reply: headline counters with today's changes, a
// seven-day chart, the most frequent injury types, the newest emergency reports and the
// most reported animal types. Every figure falls back to 0 or [] on its own.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "handlers/administration/administration.hpp"
#include "handlers/administration/figures.hpp"
#include "routes/route.hpp"

namespace pawlert {
namespace {

// The counts of one kind of report: all of them, today's by the database's date, and one for
// each day of the chart (bound as [day, next day), so the created_at index serves them).
std::string reportFigures(std::string_view table) {
    std::string q = fmt::format(
        "SELECT (SELECT COUNT(*) FROM {0}) AS total, (SELECT COUNT(*) FROM {0}"
        " WHERE created_at >= CURDATE() AND created_at < CURDATE() + INTERVAL 1 DAY) AS today",
        table);
    for (int day = 0; day < 7; ++day)
        q += fmt::format(", (SELECT COUNT(*) FROM {} WHERE created_at >= ? AND created_at < ?) AS day{}", table, day);
    return q;
}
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
constexpr std::string_view kSelectRecent =
    "SELECT e.report_id, e.case_code, e.animal_type, e.injury_type, e.severity_level, e.location_lat,"
    " e.location_lng, e.location_address, COALESCE(ct.status, e.status, 'pending') AS status, e.image_url,"
    " e.created_at, vu.full_name AS volunteer_name"
    " FROM emergency_reports e"
    " LEFT JOIN case_tracking ct ON ct.report_id = e.report_id AND ct.report_type = 'emergency' AND ct.is_current = 1"
    " LEFT JOIN volunteers v ON v.volunteer_id = e.assigned_volunteer_id"
    " LEFT JOIN users vu ON vu.user_id = v.user_id"
    " ORDER BY e.created_at DESC, e.report_id DESC LIMIT 5";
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

constexpr std::array<std::string_view, 6> kTypeColors = {"#00897B", "#FF7043", "#7E57C2",
                                                         "#42A5F5", "#FFA726", "#66BB6A"};
const std::string kRule40(40, '=');

// The seven chart days by the service's local date, the oldest first.
std::array<std::chrono::year_month_day, 7> chartDays() {
    using namespace std::chrono;
    sys_days today = localToday();
    std::array<year_month_day, 7> out;
    for (int i = 0; i < 7; ++i) out[i] = year_month_day(today - days(6 - i));
    return out;
}

std::string isoDate(const std::chrono::year_month_day& d) {
    return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// The counts of one kind of report; every figure 0 when the statement fails.
sql::Result reportCounts(store::Store& store, const std::string& query,
                         const std::array<std::chrono::year_month_day, 7>& days) {
    std::vector<sql::Param> bounds;
    for (const auto& day : days) {
        bounds.emplace_back(isoDate(day));
        bounds.emplace_back(isoDate(std::chrono::sys_days(day) + std::chrono::days(1)));
    }
    return store.exec(query, bounds);
}

json::Record statCards(const sql::Result& emergency, const sql::Result& deceased, const sql::Result& tracking) {
    std::int64_t total = countOf(emergency, "total");
    return json::Record{{"emergency", total},
                        {"general", total / 2},
                        {"deceased", countOf(deceased, "total")},
                        {"in_progress", countOf(tracking, "in_progress")},
                        {"completed", countOf(tracking, "completed")},
                        {"today_change", json::Record{{"emergency", countOf(emergency, "today")},
                                                      {"general", 0},
                                                      {"deceased", countOf(deceased, "today")},
                                                      {"in_progress", 0},
                                                      {"completed", countOf(tracking, "completed_today")}}}};
}

json::Array weeklyChart(const std::array<std::chrono::year_month_day, 7>& days, const sql::Result& emergency,
                        const sql::Result& deceased) {
    json::Array points;
    for (std::size_t i = 0; i < days.size(); ++i) {
        std::string column = fmt::format("day{}", i);
        std::int64_t count = countOf(emergency, column);
        points.emplace_back(
            json::Record{{"date", fmt::format("{:02}/{:02}", unsigned(days[i].day()), unsigned(days[i].month()))},
                         {"emergency", count},
                         {"general", count / 2},
                         {"deceased", countOf(deceased, column)}});
    }
    return points;
}

json::Array injuryTypes(store::Store& store) {
    json::Array types;
    sql::Result res = store.execute(kSelectTypes);
    if (!res) return types;
    for (const sql::Row& row : res.rows) {
        if (types.size() == kTypeColors.size()) break;
        types.emplace_back(json::Record{
            {"label", row.str("label")}, {"count", row.i64("count")}, {"color", kTypeColors[types.size()]}});
    }
    return types;
}

json::Array recentCases(store::Store& store) {
    json::Array recent;
    sql::Result res = store.execute(kSelectRecent);
    if (!res) return recent;
    for (const sql::Row& row : res.rows) {
        if (row.isNull("created_at")) continue;  // cannot be shown
        recent.emplace_back(json::Record{{"report_id", row.i64("report_id")},
                                         {"case_code", row.str("case_code")},
                                         {"animal_type", row.str("animal_type")},
                                         {"injury_type", row.str("injury_type")},
                                         {"severity", row.str("severity_level")},
                                         {"latitude", row.f64("location_lat")},
                                         {"longitude", row.f64("location_lng")},
                                         {"location_address", row.str("location_address")},
                                         {"status", row.str("status")},
                                         {"image_url", row.str("image_url")},
                                         {"created_at", utcDateTimeText(row.time("created_at"))},
                                         {"volunteer_name", row.str("volunteer_name")}});
    }
    return recent;
}

json::Array animalTypes(store::Store& store) {
    json::Array animals;
    sql::Result res = store.execute(kSelectAnimals);
    if (!res) return animals;
    std::vector<sql::Param> types(3, sql::Param(nullptr));
    for (std::size_t i = 0; i < res.rows.size() && i < types.size(); ++i) types[i] = res.rows[i].str("type");
    sql::Result deceased;
    if (!res.empty()) deceased = store.exec(kCountDeceasedOfTypes, types);
    for (std::size_t i = 0; i < res.rows.size(); ++i) {
        const sql::Row& row = res.rows[i];
        animals.emplace_back(json::Record{{"type", row.str("type")},
                                          {"total", row.i64("total")},
                                          {"critical", row.i64("critical")},
                                          {"normal", row.i64("normal")},
                                          {"deceased", countOf(deceased, fmt::format("n{}", i))}});
    }
    return animals;
}

}  // namespace

void GetAdminDashboardOverview(Context& ctx) {
    log::out({kRule40, "ADMIN DASHBOARD OVERVIEW", kRule40});
    store::Store& store = ctx.store();
    auto days = chartDays();
    sql::Result emergency = reportCounts(store, kEmergencyFigures, days);
    sql::Result deceased = reportCounts(store, kDeceasedFigures, days);
    sql::Result tracking = store.execute(kTrackingFigures);
    json::Record cards = statCards(emergency, deceased, tracking);
    json::Array weekly = weeklyChart(days, emergency, deceased);
    json::Array types = injuryTypes(store);
    json::Array recent = recentCases(store);
    json::Array animals = animalTypes(store);
    ctx.reply(json::Map{{"animals", std::move(animals)},
                        {"cards", std::move(cards)},
                        {"generated_at", localDateTimeText()},
                        {"recent", std::move(recent)},
                        {"success", true},
                        {"types", std::move(types)},
                        {"weekly", std::move(weekly)}});
}

}  // namespace pawlert
