// The administrators' home screen in one reply: headline counters with today's changes, a
// seven-day chart, the most frequent injury types, the newest emergency reports and the
// most reported animal types. Every figure falls back to 0 or [] on its own.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/log.hpp"
#include "handlers/figures.hpp"
#include "handlers/handlers.hpp"
#include "handlers/route.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kCountEmergency = "SELECT COUNT(*) AS n FROM emergency_reports";
constexpr std::string_view kCountDeceased = "SELECT COUNT(*) AS n FROM deceased_reports";
// Counts only each case's current tracking row. 'pending' is not among these states.
constexpr std::string_view kCountInProgress =
    "SELECT COUNT(*) AS n FROM case_tracking"
    " WHERE is_current = 1 AND status IN ('accepted', 'assigned', 'arriving', 'arrived', 'in_progress')";
constexpr std::string_view kCountCompleted =
    "SELECT COUNT(*) AS n FROM case_tracking WHERE is_current = 1 AND status = 'completed'";
constexpr std::string_view kCountEmergencyToday =
    "SELECT COUNT(*) AS n FROM emergency_reports WHERE DATE(created_at) = CURDATE()";
constexpr std::string_view kCountDeceasedToday =
    "SELECT COUNT(*) AS n FROM deceased_reports WHERE DATE(created_at) = CURDATE()";
// The date tested is the tracking row's created_at, so this counts cases whose current 'completed'
// row was written today.
constexpr std::string_view kCountCompletedToday =
    "SELECT COUNT(*) AS n FROM case_tracking"
    " WHERE is_current = 1 AND status = 'completed' AND DATE(created_at) = CURDATE()";
// The bound value is a "YYYY-MM-DD" text compared with DATE(created_at); weeklyChart builds it.
constexpr std::string_view kCountEmergencyOn = "SELECT COUNT(*) AS n FROM emergency_reports WHERE DATE(created_at) = ?";
constexpr std::string_view kCountDeceasedOn = "SELECT COUNT(*) AS n FROM deceased_reports WHERE DATE(created_at) = ?";
// Reports with no injury type are grouped under the placeholder label. Equal counts are ordered by
// label. LIMIT 6 matches the six entries of kTypeColors.
constexpr std::string_view kSelectTypes =
    "SELECT COALESCE(injury_type, 'อื่นๆ') AS label, COUNT(*) AS count FROM emergency_reports"
    " GROUP BY label ORDER BY count DESC, label LIMIT 6";
// Status is taken from the current tracking row, else the report's own status, else 'pending'.
// volunteer_name is NULL when no volunteer is assigned or the joins find none. Equal times are
// ordered by the newer report_id.
constexpr std::string_view kSelectRecent =
    "SELECT e.report_id, e.case_code, e.animal_type, e.injury_type, e.severity_level, e.location_lat,"
    " e.location_lng, e.location_address, COALESCE(ct.status, e.status, 'pending') AS status, e.image_url,"
    " e.created_at, vu.full_name AS volunteer_name"
    " FROM emergency_reports e"
    " LEFT JOIN case_tracking ct ON ct.report_id = e.report_id AND ct.report_type = 'emergency' AND ct.is_current = 1"
    " LEFT JOIN volunteers v ON v.volunteer_id = e.assigned_volunteer_id"
    " LEFT JOIN users vu ON vu.user_id = v.user_id"
    " ORDER BY e.created_at DESC, e.report_id DESC LIMIT 5";
// Severity is matched in English or Thai. A value in neither list, or NULL, counts only in total.
constexpr std::string_view kSelectAnimals =
    "SELECT COALESCE(animal_type, 'อื่นๆ') AS type, COUNT(*) AS total,"
    " COUNT(CASE WHEN severity_level IN ('critical', 'high', 'วิกฤต', 'ด่วนมาก') THEN 1 END) AS critical,"
    " COUNT(CASE WHEN severity_level IN ('medium', 'low', 'ปานกลาง', 'ปกติ') THEN 1 END) AS normal"
    " FROM emergency_reports GROUP BY type ORDER BY total DESC, type LIMIT 3";
// Exact match: the 'อื่นๆ' group from kSelectAnimals matches only deceased rows that store that
// literal text, not rows whose animal_type is NULL.
constexpr std::string_view kCountDeceasedOfType = "SELECT COUNT(*) AS n FROM deceased_reports WHERE animal_type = ?";

// Colours are assigned by rank: the most frequent type gets the first.
constexpr std::array<std::string_view, 6> kTypeColors = {"#00897B", "#FF7043", "#7E57C2",
                                                         "#42A5F5", "#FFA726", "#66BB6A"};
const std::string kRule40(40, '=');

// Each count is run separately, so one failing query affects only its own figure. "general" is
// half the emergency count by integer division (7 gives 3). The today changes for general and
// in_progress are fixed at 0.
json::Record statCards(store::Store& store) {
    std::int64_t emergency = countOf(store.execute(kCountEmergency), "n");
    std::int64_t deceased = countOf(store.execute(kCountDeceased), "n");
    std::int64_t inProgress = countOf(store.execute(kCountInProgress), "n");
    std::int64_t completed = countOf(store.execute(kCountCompleted), "n");
    // "Today" is the database's date.
    std::int64_t emergencyToday = countOf(store.execute(kCountEmergencyToday), "n");
    std::int64_t deceasedToday = countOf(store.execute(kCountDeceasedToday), "n");
    std::int64_t completedToday = countOf(store.execute(kCountCompletedToday), "n");
    return json::Record{{"emergency", emergency},
                        {"general", emergency / 2},
                        {"deceased", deceased},
                        {"in_progress", inProgress},
                        {"completed", completed},
                        {"today_change", json::Record{{"emergency", emergencyToday},
                                                      {"general", 0},
                                                      {"deceased", deceasedToday},
                                                      {"in_progress", 0},
                                                      {"completed", completedToday}}}};
}

// The last seven days by the service's local date, the oldest first.
json::Array weeklyChart(store::Store& store) {
    using namespace std::chrono;
    // This uses the service's local date, while the "today" counters in statCards use the
    // database's CURDATE(); the two can differ near midnight.
    sys_days today = localToday();
    json::Array points;
    // i runs from 6 down to 0, so the points go from six days ago to today: 7 points, 14 queries.
    for (int i = 6; i >= 0; --i) {
        year_month_day day{today - days(i)};
        std::string date = fmt::format("{:04}-{:02}-{:02}", int(day.year()), unsigned(day.month()), unsigned(day.day()));
        std::int64_t emergency = countOf(store.execute(kCountEmergencyOn, date), "n");
        std::int64_t deceased = countOf(store.execute(kCountDeceasedOn, date), "n");
        // The label is day/month, zero-padded: the 5th of March reads "05/03".
        points.emplace_back(json::Record{{"date", fmt::format("{:02}/{:02}", unsigned(day.day()), unsigned(day.month()))},
                                         {"emergency", emergency},
                                         {"general", emergency / 2},
                                         {"deceased", deceased}});
    }
    return points;
}

json::Array injuryTypes(store::Store& store) {
    json::Array types;
    sql::Result res = store.execute(kSelectTypes);
    if (!res) return types;
    for (const sql::Row& row : res.rows) {
        // Stops at six rows even if the query returned more, keeping the index into kTypeColors in
        // range.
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
    for (const sql::Row& row : res.rows) {
        std::string type = row.str("type");
        // One extra query per animal row, so at most three.
        std::int64_t deceased = countOf(store.execute(kCountDeceasedOfType, type), "n");
        animals.emplace_back(json::Record{{"type", type},
                                          {"total", row.i64("total")},
                                          {"critical", row.i64("critical")},
                                          {"normal", row.i64("normal")},
                                          {"deceased", deceased}});
    }
    return animals;
}

}  // namespace

// The sections are built one after another on the same store. generated_at is the service's local
// time, while recent case times are rendered as UTC text.
void GetAdminDashboardOverview(Context& ctx) {
    log::out({kRule40, "ADMIN DASHBOARD OVERVIEW", kRule40});
    store::Store& store = ctx.store();
    json::Record cards = statCards(store);
    json::Array weekly = weeklyChart(store);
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
