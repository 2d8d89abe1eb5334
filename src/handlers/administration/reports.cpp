// The administrators' report page: a summary of cases, volunteers, users and approved
// fundraising goals, and five series (cases per month, animals, severities, injury
// categories, the best volunteers). Only the first count can fail the request; every later
// figure falls back to 0 or [] on its own.
#include <array>
#include <map>
#include <string>

#include "core/text.hpp"
#include "handlers/administration/administration.hpp"
#include "handlers/administration/figures.hpp"
#include "routes/route.hpp"
#include "store/rows_administration.hpp"

namespace pawlert {
namespace {

using namespace store::administration;

constexpr std::string_view kCountReports =
    "SELECT (SELECT COUNT(*) FROM emergency_reports) + (SELECT COUNT(*) FROM deceased_reports) AS total";

// The final status of every report: "completed" when the report or any of its assignments
// is completed, else the status of its latest assignment (by updated_at, then id) when that
// is set, else its own status. Each kind is counted on its own (one row per status and
// kind; the caller adds them up): one pass over the assignments of the kind ranks them per
// report, instead of two look-ups for every report.
constexpr std::string_view kCountFinalStatuses =
    "SELECT CASE WHEN COALESCE(e.status, 'pending') = 'completed' OR a.any_completed THEN 'completed'"
    "  ELSE COALESCE(a.status, COALESCE(e.status, 'pending')) END AS final_status, COUNT(*) AS n"
    " FROM emergency_reports e LEFT JOIN ("
    "  SELECT report_id, status, any_completed FROM ("
    "   SELECT report_id, status, MAX(status = 'completed') OVER (PARTITION BY report_id) AS any_completed,"
    "    ROW_NUMBER() OVER (PARTITION BY report_id ORDER BY updated_at DESC, assignment_id DESC) AS nth"
    "   FROM case_assignments WHERE report_type = 'emergency') ranked"
    "  WHERE nth = 1) a ON a.report_id = e.report_id"
    " GROUP BY final_status"
    " UNION ALL"
    " SELECT CASE WHEN COALESCE(d.status, 'pending') = 'completed' OR a.any_completed THEN 'completed'"
    "  ELSE COALESCE(a.status, COALESCE(d.status, 'pending')) END, COUNT(*)"
    " FROM deceased_reports d LEFT JOIN ("
    "  SELECT report_id, status, any_completed FROM ("
    "   SELECT report_id, status, MAX(status = 'completed') OVER (PARTITION BY report_id) AS any_completed,"
    "    ROW_NUMBER() OVER (PARTITION BY report_id ORDER BY updated_at DESC, assignment_id DESC) AS nth"
    "   FROM case_assignments WHERE report_type = 'deceased') ranked"
    "  WHERE nth = 1) a ON a.report_id = d.report_id"
    " GROUP BY 1";

// Volunteers, online volunteers and users in one round trip.
constexpr std::string_view kCountPeople =
    "SELECT (SELECT COUNT(*) FROM volunteers) AS volunteers,"
    " (SELECT COUNT(*) FROM volunteers WHERE is_online = TRUE) AS online,"
    " (SELECT COUNT(*) FROM users) AS users";
// Approved goals count whatever is_fundraising says. Apart from the counts above: a share
// table of an older installation may lack the approval columns, and only this figure
// should fall back to 0 then.
constexpr std::string_view kSumApprovedGoals =
    "SELECT COALESCE(SUM(fundraising_goal), 0) AS total FROM shared_cases WHERE is_approved = TRUE";

// A rolling window of six months back from the database's current time.
constexpr std::string_view kCountMonthly =
    "SELECT month, COUNT(*) AS n FROM ("
    " SELECT DATE_FORMAT(created_at, '%Y-%m') AS month FROM emergency_reports"
    "  WHERE created_at >= NOW() - INTERVAL 6 MONTH"
    " UNION ALL"
    " SELECT DATE_FORMAT(created_at, '%Y-%m') FROM deceased_reports"
    "  WHERE created_at >= NOW() - INTERVAL 6 MONTH"
    ") m GROUP BY month ORDER BY month";

// Counted per stored value first (an index scan of each table), then per shown name.
constexpr std::string_view kCountAnimals =
    "SELECT COALESCE(NULLIF(animal_type, ''), 'ไม่ระบุ') AS animal_type, SUM(n) AS n FROM ("
    " SELECT animal_type, COUNT(*) AS n FROM emergency_reports GROUP BY animal_type"
    " UNION ALL"
    " SELECT animal_type, COUNT(*) FROM deceased_reports GROUP BY animal_type"
    ") a GROUP BY 1 ORDER BY n DESC, animal_type LIMIT 10";

// Grouped by the exact bytes: the classes are decided below on the trimmed, lower-cased text.
constexpr std::string_view kCountSeverities =
    "SELECT CAST(COALESCE(severity_level, '') AS BINARY) AS severity, COUNT(*) AS n"
    " FROM emergency_reports GROUP BY severity";

constexpr std::string_view kCountCategories =
    "SELECT COALESCE(NULLIF(TRIM(injury_type), ''), 'อื่นๆ') AS injury_type, SUM(n) AS n FROM ("
    " SELECT injury_type, COUNT(*) AS n FROM emergency_reports GROUP BY injury_type"
    ") c GROUP BY 1 ORDER BY n DESC, injury_type LIMIT 6";

// Ratings of 0 are left out of the average here. Missions and ratings are counted per
// volunteer in one pass each, not looked up for every volunteer.
constexpr std::string_view kSelectTopVolunteers =
    "SELECT v.volunteer_id, u.full_name, u.username, u.phone, COALESCE(v.working_area, '') AS working_area,"
    " COALESCE(c.n, 0) AS completed_missions, COALESCE(r.avg_rating, 0) AS avg_rating,"
    " COALESCE(v.tier_level, 'basic') AS tier_level"
    " FROM volunteers v JOIN users u ON u.user_id = v.user_id"
    " LEFT JOIN (SELECT volunteer_id, COUNT(*) AS n FROM case_assignments WHERE status = 'completed'"
    "  GROUP BY volunteer_id) c ON c.volunteer_id = v.volunteer_id"
    " LEFT JOIN (SELECT volunteer_id, AVG(rating) AS avg_rating FROM volunteer_reviews WHERE rating > 0"
    "  GROUP BY volunteer_id) r ON r.volunteer_id = v.volunteer_id"
    " WHERE v.is_approved = 1"
    " ORDER BY completed_missions DESC, avg_rating DESC, v.volunteer_id LIMIT 5";

// The severity classes in reply order; a value in no class counts as "medium".
struct SeverityClass {
    std::string_view name;
    std::array<std::string_view, 7> values;
};
constexpr std::array<SeverityClass, 4> kSeverityClasses = {{
    {"critical", {"critical", "emergency", "วิกฤต", "ด่วนมาก", "เร่งด่วนมาก"}},
    {"high", {"high", "severe", "urgent", "สูง", "ด่วน", "เร่งด่วน", "รุนแรง"}},
    {"medium", {"medium", "moderate", "ปานกลาง"}},
    {"low", {"low", "normal", "ต่ำ", "ปกติ", "เล็กน้อย"}},
}};
constexpr std::size_t kMedium = 2;

std::size_t severityClass(std::string_view stored) {
    std::string value = trimLower(stored);
    for (std::size_t i = 0; i < kSeverityClasses.size(); ++i)
        for (std::string_view v : kSeverityClasses[i].values)
            if (!v.empty() && v == value) return i;
    return kMedium;
}

// A series of (label, count) rows as records {key: label, "count": n}; rows with a NULL label
// are left out.
template <class T>
json::Array labelledCounts(const store::Rows<T>& res, std::string T::*label, const std::string& key) {
    json::Array out;
    if (!res.ok()) return out;
    for (const T& row : res) out.push_back(json::Record{{key, row.*label}, {"count", row.n}});
    return out;
}

}  // namespace

core::Task<void> GetAdminReports(Context& ctx) {
    store::Store& store = ctx.store();
    auto total = co_await store.selectOne<Total>(kCountReports);
    if (!total.ok() || !total.row) {
        co_return ctx.fail(500, "โหลดจำนวนเคสทั้งหมดไม่สำเร็จ: " + (total.ok() ? std::string(sql::kNoRows) : total.error));
    }

    // Final status -> number of reports.
    std::map<std::string, std::int64_t, std::less<>> statusCounts;
    // A NULL final status is not counted.
    auto finalStatuses = co_await store.select<FinalStatusCount>(kCountFinalStatuses);
    if (finalStatuses.ok()) {
        for (const FinalStatusCount& row : finalStatuses) statusCounts[row.final_status] += row.n;
    }
    auto statusCount = [&](std::string_view status) {
        auto it = statusCounts.find(status);
        return it == statusCounts.end() ? std::int64_t(0) : it->second;
    };
    std::int64_t inProgress = 0;
    for (std::string_view s : {"accepted", "assigned", "arriving", "arrived", "in_progress"})
        inProgress += statusCount(s);

    auto people = co_await figures<PeopleCounts>(store, kCountPeople);
    auto goals = co_await figures<ApprovedGoals>(store, kSumApprovedGoals);
    json::Map summary{
        {"active_volunteers", people.online}, {"completed_sos", statusCount("completed")},
        {"in_progress", inProgress},          {"pending_sos", statusCount("pending")},
        {"total_fundraising", goals.total},   {"total_sos", total.row->total},
        {"total_users", people.users},        {"total_volunteers", people.volunteers},
    };

    auto months = co_await store.select<MonthCount>(kCountMonthly);
    json::Array monthly = labelledCounts(months, &MonthCount::month, "month");
    auto animalCounts = co_await store.select<AnimalCount>(kCountAnimals);
    json::Array animals = labelledCounts(animalCounts, &AnimalCount::animal_type, "animal_type");

    json::Array severities;
    auto severityCounts = co_await store.select<SeverityCount>(kCountSeverities);
    if (severityCounts.ok()) {
        std::array<std::int64_t, kSeverityClasses.size()> counts{};
        for (const SeverityCount& row : severityCounts) counts[severityClass(row.severity)] += row.n;
        for (std::size_t i = 0; i < counts.size(); ++i)
            if (counts[i] > 0)
                severities.push_back(
                    json::Record{{"severity", std::string(kSeverityClasses[i].name)}, {"count", counts[i]}});
    }

    auto categoryCounts = co_await store.select<CategoryCount>(kCountCategories);
    json::Array categories = labelledCounts(categoryCounts, &CategoryCount::injury_type, "injury_type");

    json::Array topVolunteers;
    // A volunteer whose account lacks a name, username or phone cannot be shown.
    auto top = co_await store.select<TopVolunteer>(kSelectTopVolunteers);
    if (top.ok()) {
        for (const TopVolunteer& v : top) {
            topVolunteers.push_back(json::Record{{"volunteer_id", v.volunteer_id},
                                                 {"full_name", v.full_name},
                                                 {"username", v.username},
                                                 {"phone", v.phone},
                                                 {"working_area", v.working_area},
                                                 {"completed_missions", v.completed_missions},
                                                 {"avg_rating", v.avg_rating},
                                                 {"tier_level", v.tier_level}});
        }
    }

    ctx.reply(json::Map{{"animal_stats", std::move(animals)},
                        {"category_stats", std::move(categories)},
                        {"monthly_stats", std::move(monthly)},
                        {"severity_stats", std::move(severities)},
                        {"success", true},
                        {"summary", std::move(summary)},
                        {"top_volunteers", std::move(topVolunteers)}});
}

}  // namespace pawlert
