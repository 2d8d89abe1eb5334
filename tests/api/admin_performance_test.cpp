// The administrators' performance review of volunteers: one record per volunteer with its
// missions, reviews and courses, and the summary over them.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin_oversight.hpp"

namespace apitest {
namespace {

const std::string kPath = "/api/admin/performance";
const std::string kNoVolunteers =
    R"({"success":true,"summary":{"average_rating":0,"online_volunteers":0,"total_completed_missions":0,)"
    R"("total_volunteers":0},"volunteers":[]})";

class AdminPerformanceTest : public AdminOversightTest {
protected:
    Response performance(const std::string& method = "GET") { return call(method, kPath); }
    void addResult(std::int64_t volunteerId, int trainingId, const std::string& approval) {
        database().exec(
            "INSERT INTO volunteer_quiz_results (volunteer_id, training_id, score, total_questions, is_passed,"
            " approval_status) VALUES (?, ?, 9, 10, 1, ?)",
            {volunteerId, trainingId, approval});
    }
};

// A fresh installation with no volunteers: the reply is complete, not a failure.
TEST_F(AdminPerformanceTest, NoVolunteersOnAFreshInstallation) {
    expectJson(performance(), 200, kNoVolunteers);
    // Also after the review table was dropped behind the service's back.
    database().exec("DROP TABLE volunteer_reviews");
    expectJson(performance(), 200, kNoVolunteers);
}

TEST_F(AdminPerformanceTest, OnlyGet) {
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        expectPlainError(performance(method), 405, "Method not allowed");
    }
}

TEST_F(AdminPerformanceTest, RecordsAndSummary) {
    // Courses 1 and 2 active, 3 inactive, and an active course outside 1 to 3.
    database().exec("UPDATE volunteer_training SET is_active = 0 WHERE training_id = 3");
    database().exec("INSERT INTO volunteer_training (training_id, title, is_active) VALUES (4, 'extra', 1)");

    std::int64_t ann = addVolunteer({.username = "ann", .createdAt = "2024-05-01 00:00:00", .online = true});
    // A pending applicant is listed too; without a working area it shows "".
    std::int64_t pen =
        addVolunteer({.username = "pen", .createdAt = "2024-06-01 00:00:00", .approved = false, .area = std::nullopt});
    // A record whose account is gone is neither listed nor counted.
    std::int64_t gone = database()
                            .exec(
                                "INSERT INTO volunteers (user_id, is_approved, application_status, is_online,"
                                " created_at) VALUES (99999, 1, 'approved', 1, '2025-01-01 00:00:00')")
                            .insertId;
    addAssignment(1, "emergency", gone, "completed");
    addReview(gone, 1);

    // ann: completed missions of both kinds, reviews rated 5 and 0, one course passed twice.
    addAssignment(1, "emergency", ann, "completed");
    addAssignment(1, "deceased", ann, "completed");
    addAssignment(1, "emergency", ann, "accepted");
    addReview(ann, 5);
    addReview(ann, 0);
    addResult(ann, 1, "approved");
    addResult(ann, 1, "approved");
    addResult(ann, 2, "pending");
    addResult(pen, 2, "rejected");

    // The overall mean takes every review, the unlisted record's included: (1 + 5 + 0) / 3.
    expectJson(
        performance(), 200,
        fmt::format(
            R"({{"success":true,"summary":{{"average_rating":2,"online_volunteers":1,)"
            R"("total_completed_missions":2,"total_volunteers":2}},"volunteers":[)"
            R"({{"volunteer_id":{},"user_id":{},"username":"pen","full_name":"Full pen","email":"pen@example.com",)"
            R"("phone":"0833333333","working_area":"","tier_level":"operational","is_approved":false,)"
            R"("is_online":false,"completed_missions":0,"review_count":0,"avg_rating":0,"passed_courses":0,)"
            R"("total_courses":2}},)"
            R"({{"volunteer_id":{},"user_id":{},"username":"ann","full_name":"Full ann","email":"ann@example.com",)"
            R"("phone":"0833333333","working_area":"แพร่","tier_level":"operational","is_approved":true,)"
            R"("is_online":true,"completed_missions":2,"review_count":2,"avg_rating":2.5,"passed_courses":1,)"
            R"("total_courses":2}}]}})",
            pen, userOf(pen), ann, userOf(ann)));
}

TEST_F(AdminPerformanceTest, NewestRecordFirstWithStableTies) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(addVolunteer({.username = "v" + std::to_string(i), .createdAt = "2024-01-01 12:00:00"}));
    std::int64_t newest = addVolunteer({.username = "new", .createdAt = "2024-02-01 00:00:00"});
    auto r = performance();
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = boost::json::parse(r.body);
    std::vector<std::int64_t> order;
    for (const auto& v : body.at("volunteers").as_array()) order.push_back(v.at("volunteer_id").as_int64());
    EXPECT_EQ(order, (std::vector<std::int64_t>{newest, ids[3], ids[2], ids[1], ids[0]}));
}

}  // namespace
}  // namespace apitest
