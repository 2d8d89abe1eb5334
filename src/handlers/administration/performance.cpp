// The administrators' performance review: one row per volunteer (account, tier, approval
// and online state, completed missions, reviews, passed courses) and a summary over them.
// Unlike the other reports, any failure of the list fails the whole request.
#include "handlers/administration/administration.hpp"
#include "handlers/administration/figures.hpp"
#include "routes/route.hpp"
#include "store/rows_administration.hpp"

namespace pawlert {
namespace {

using namespace store::administration;

// Every volunteer with an account, whatever its approval state, newest record first (the id
// breaks ties within a second). Every review counts here, ratings of 0 included. Missions,
// reviews and passed courses are counted per volunteer in one pass each.
constexpr std::string_view kSelectPerformance =
    "SELECT v.volunteer_id, v.user_id,"
    " COALESCE(u.username, '') AS username, COALESCE(u.full_name, '') AS full_name,"
    " COALESCE(u.email, '') AS email, COALESCE(u.phone, '') AS phone,"
    " COALESCE(v.working_area, '') AS working_area, COALESCE(v.tier_level, 'basic') AS tier_level,"
    " COALESCE(v.is_approved, 0) AS is_approved, COALESCE(v.is_online, 0) AS is_online,"
    " COALESCE(c.n, 0) AS completed_missions, COALESCE(r.n, 0) AS review_count,"
    " COALESCE(r.avg_rating, 0) AS avg_rating, COALESCE(q.n, 0) AS passed_courses, t.n AS total_courses"
    " FROM volunteers v JOIN users u ON u.user_id = v.user_id"
    " LEFT JOIN (SELECT volunteer_id, COUNT(*) AS n FROM case_assignments WHERE status = 'completed'"
    "  GROUP BY volunteer_id) c ON c.volunteer_id = v.volunteer_id"
    " LEFT JOIN (SELECT volunteer_id, COUNT(*) AS n, AVG(rating) AS avg_rating FROM volunteer_reviews"
    "  GROUP BY volunteer_id) r ON r.volunteer_id = v.volunteer_id"
    " LEFT JOIN (SELECT volunteer_id, COUNT(DISTINCT training_id) AS n FROM volunteer_quiz_results"
    "  WHERE approval_status = 'approved' GROUP BY volunteer_id) q ON q.volunteer_id = v.volunteer_id"
    " CROSS JOIN (SELECT COUNT(*) AS n FROM volunteer_training"
    "  WHERE is_active = 1 AND training_id IN (1, 2, 3)) t"
    " ORDER BY v.created_at DESC, v.volunteer_id DESC";

constexpr std::string_view kSelectAverageRating =
    "SELECT COALESCE(AVG(rating), 0) AS average_rating FROM volunteer_reviews";

}  // namespace

core::Task<void> GetAdminPerformance(Context& ctx) {
    auto res = co_await ctx.store().select<VolunteerPerformance>(kSelectPerformance);
    if (!res.ok()) co_return ctx.fail(500, "โหลด Performance Review ไม่สำเร็จ: " + res.error);

    json::Array volunteers;
    std::int64_t online = 0, completedMissions = 0;
    for (const VolunteerPerformance& v : res) {
        online += v.is_online ? 1 : 0;
        completedMissions += v.completed_missions;
        volunteers.push_back(json::Record{{"volunteer_id", v.volunteer_id},
                                          {"user_id", v.user_id},
                                          {"username", v.username},
                                          {"full_name", v.full_name},
                                          {"email", v.email},
                                          {"phone", v.phone},
                                          {"working_area", v.working_area},
                                          {"tier_level", v.tier_level},
                                          {"is_approved", v.is_approved},
                                          {"is_online", v.is_online},
                                          {"completed_missions", v.completed_missions},
                                          {"review_count", v.review_count},
                                          {"avg_rating", v.avg_rating},
                                          {"passed_courses", v.passed_courses},
                                          {"total_courses", v.total_courses}});
    }

    // The overall mean falls back to 0 on its own.
    auto overall = co_await figures<AverageRating>(ctx.store(), kSelectAverageRating);
    double averageRating = overall.average_rating;

    std::size_t total = volunteers.size();
    ctx.reply(json::Map{{"success", true},
                        {"summary", json::Map{{"average_rating", averageRating},
                                              {"online_volunteers", online},
                                              {"total_completed_missions", completedMissions},
                                              {"total_volunteers", total}}},
                        {"volunteers", std::move(volunteers)}});
}

}  // namespace pawlert
