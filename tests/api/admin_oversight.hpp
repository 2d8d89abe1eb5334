#pragma once
// Fixture of the administrators' oversight tests: an administrator logged in, and rows of
// the installation's tables in states no route makes (volunteer records with given
// columns, assignments, reviews of any rating).
#include <cstdint>
#include <optional>
#include <string>

#include "harness.hpp"

namespace apitest {

class AdminOversightTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        admin = createAdminAndLogin(database(), http(), "boss");
        ASSERT_FALSE(admin.token.empty());
    }

    // A request with the administrator's headers.
    Response call(const std::string& method, const std::string& path) {
        return http().request(method, path, admin.auth());
    }

    // A volunteer record with an account: username, full name "Full <username>", e-mail
    // "<username>@example.com", phone 0833333333.
    struct Vol {
        std::string username;
        std::string createdAt = "2024-01-01 00:00:00";
        bool approved = true;
        bool online = false;
        std::optional<std::string> area = "แพร่";
        std::string tier = "operational";
    };
    std::int64_t addVolunteer(const Vol& v) {
        std::int64_t userId = database()
                                  .exec(
                                      "INSERT INTO users (username, full_name, email, phone, password_hash, role)"
                                      " VALUES (?, ?, ?, '0833333333', 'x', 'volunteer')",
                                      {v.username, "Full " + v.username, v.username + "@example.com"})
                                  .insertId;
        return database()
            .exec(
                "INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online,"
                " working_area, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {userId, v.tier, v.approved, v.approved ? "approved" : "pending", v.online, v.area, v.createdAt})
            .insertId;
    }
    std::int64_t userOf(std::int64_t volunteerId) {
        return std::stoll(database().scalar("SELECT user_id FROM volunteers WHERE volunteer_id = ?", {volunteerId}));
    }

    void addAssignment(std::int64_t reportId, const std::string& kind, std::int64_t volunteerId,
                       std::optional<std::string> status, const std::string& updatedAt = "2024-01-01 00:00:00") {
        database().exec(
            "INSERT INTO case_assignments (report_id, volunteer_id, report_type, status, updated_at)"
            " VALUES (?, ?, ?, ?, ?)",
            {reportId, volunteerId, kind, std::move(status), updatedAt});
    }

    // A review of the volunteer for a case of its own (ratings outside 1 to 5 included).
    void addReview(std::int64_t volunteerId, int rating) {
        database().exec(
            "INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating) VALUES (?, 1, ?, ?)",
            {nextReviewCase_++, volunteerId, rating});
    }

    Account admin;

private:
    int nextReviewCase_ = 1;
};

}  // namespace apitest
