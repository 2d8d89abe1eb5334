// A volunteer's work history: every assigned case of both kinds, newest first, with the
// reporter's rating, the case total and the overall rating.
#include "harness.hpp"

namespace apitest {
namespace {

using pawlert::sql::Param;

// Each test starts with two approved volunteers. The history is read for "helper". The cases and
// reviews of "colleague" must never show up in it, either in the list, the count or the average.
class VolunteerHistoryTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Returning early when the base setup was skipped or failed keeps the test from
        // registering accounts against a service that is not running.
        if (IsSkipped() || HasFailure()) return;
        volunteer = registerAndLogin(http(), {.username = "helper", .role = "volunteer"});
        colleague = registerAndLogin(http(), {.username = "colleague", .role = "volunteer"});
        volunteerId = addVolunteer(volunteer.userId, "approved");
        colleagueId = addVolunteer(colleague.userId, "approved");
    }

    // Returns volunteers.volunteer_id, which is distinct from the user id. is_approved is stored
    // true only when the state is exactly "approved", so "pending" and "rejected" rows carry a
    // false flag.
    std::int64_t addVolunteer(std::int64_t userId, const std::string& state) {
        return std::int64_t(
            database()
                .exec("INSERT INTO volunteers (user_id, application_status, is_approved) VALUES (?, ?, ?)",
                      {userId, state, state == "approved"})
                .insertId);
    }
    std::int64_t addEmergency(Param code, Param injury, const std::string& status, const std::string& created,
                              std::int64_t volunteer) {
        return std::int64_t(database()
                                .exec("INSERT INTO emergency_reports (user_id, case_code, injury_type, status,"
                                      " assigned_volunteer_id, created_at) VALUES (1, ?, ?, ?, ?, ?)",
                                      {code, injury, status, volunteer, created})
                                .insertId);
    }
    // Takes an explicit report_id because the expected case code is built from it. For example, 12
    // is shown as "BR-0012" and 12345 as "BR-12345".
    void addDeceased(std::int64_t id, Param animal, const std::string& status, const std::string& created,
                     std::int64_t volunteer) {
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, animal_type, status, assigned_volunteer_id,"
            " created_at) VALUES (?, 1, ?, ?, ?, ?)",
            {id, animal, status, volunteer, created});
    }
    // A review names both an assignment id and a volunteer id, so one assignment id can carry
    // reviews for several volunteers.
    void addReview(std::int64_t assignment, std::int64_t reviewer, std::int64_t volunteer, int rating) {
        database().exec(
            "INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating) VALUES (?, ?, ?, ?)",
            {assignment, reviewer, volunteer, rating});
    }
    Response history(const std::string& query, const Headers& headers) {
        // The query goes in unchanged, so callers pass it already URL-encoded and with its leading
        // "?".
        return http().get("/api/volunteer/history" + query, headers);
    }
    std::string reply(const Account& who, std::int64_t volunteer, int total, const std::string& average,
                      const std::string& cases) {
        // Compares the whole body byte for byte. The keys are in alphabetical order, the average
        // is inserted as written (for example "3" or "0", not "3.0"), and the body ends with a
        // newline.
        return "{\"average_rating\":" + average + ",\"cases\":" + cases +
               ",\"success\":true,\"total_cases\":" + std::to_string(total) +
               ",\"user_id\":" + std::to_string(who.userId) + ",\"volunteer_id\":" + std::to_string(volunteer) + "}\n";
    }

    Account volunteer, colleague;
    std::int64_t volunteerId = 0, colleagueId = 0;
};

TEST_F(VolunteerHistoryTest, ListsBothKindsNewestFirstWithTheirRatings) {
    auto rescued = addEmergency("SOS-20240101-001", "", "completed", "2024-01-01 08:00:00", volunteerId);
    addEmergency("SOS-20240105-001", "ขาหัก", "accepted", "2024-01-05 08:00:00", volunteerId);
    // The case is still assigned to helper, so it raises total_cases without appearing in cases.
    addEmergency(nullptr, "แผลลึก", "accepted", "2024-06-01 08:00:00", volunteerId);  // no code: counted, not listed
    // This is the colleague's case, so it is excluded from both the count and the list.
    addEmergency("SOS-20240201-001", "ขาหัก", "completed", "2024-02-01 08:00:00", colleagueId);
    addDeceased(12, "แมว", "collected", "2024-02-01 09:30:15", volunteerId);
    // A NULL animal_type makes the case fall back to the generic title, just like the empty injury
    // type of the first emergency.
    addDeceased(12345, nullptr, "assigned", "2024-03-01 00:00:00", volunteerId);

    // Helper's two reviews of report 1 give that case a rating of (4 + 5) / 2 = 4.5.
    addReview(rescued, 101, volunteerId, 4);
    addReview(rescued, 102, volunteerId, 5);
    addReview(rescued, 103, colleagueId, 1);  // another volunteer's review of the same id
    // The overall average comes only from helper's reviews: (4 + 5 + 0) / 3 = 3. The colleague's
    // rating of 1 on the same assignment id is left out.
    addReview(12, 104, volunteerId, 0);       // rating 0 still counts in the overall average

    auto r = history("?user_id=" + std::to_string(volunteer.userId), volunteer.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // The list runs by created_at, newest first: March, February, 5 January, 1 January. Times are
    // shown in ISO form with a trailing Z. Report 2 keeps its injury type as its title. Report 1,
    // whose injury type is empty, gets the generic title.
    std::string cases =
        "[{\"case_code\":\"BR-12345\",\"created_at\":\"2024-03-01T00:00:00Z\",\"rating\":0,\"report_id\":12345,"
        "\"report_type\":\"deceased\",\"status\":\"assigned\",\"title\":\"จัดการซากสัตว์\"},"
        "{\"case_code\":\"BR-0012\",\"created_at\":\"2024-02-01T09:30:15Z\",\"rating\":0,\"report_id\":12,"
        "\"report_type\":\"deceased\",\"status\":\"collected\",\"title\":\"แมว\"},"
        "{\"case_code\":\"SOS-20240105-001\",\"created_at\":\"2024-01-05T08:00:00Z\",\"rating\":0,\"report_id\":2,"
        "\"report_type\":\"emergency\",\"status\":\"accepted\",\"title\":\"ขาหัก\"},"
        "{\"case_code\":\"SOS-20240101-001\",\"created_at\":\"2024-01-01T08:00:00Z\",\"rating\":4.5,\"report_id\":1,"
        "\"report_type\":\"emergency\",\"status\":\"completed\",\"title\":\"ช่วยเหลือสัตว์ฉุกเฉิน\"}]";
    // The total of 5 counts the four listed cases plus the uncoded June case.
    EXPECT_EQ(r.body, reply(volunteer, volunteerId, 5, "3", cases));
}

TEST_F(VolunteerHistoryTest, NoCasesGivesZerosAndAnEmptyList) {
    addEmergency("SOS-20240201-001", "ขาหัก", "completed", "2024-02-01 08:00:00", colleagueId);
    // With no query the user comes from the headers that auth() supplies.
    auto r = history("", volunteer.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, reply(volunteer, volunteerId, 0, "0", "[]"));
}

TEST_F(VolunteerHistoryTest, AnyVolunteerRecordGetsAHistory) {
    // Records that are not approved still get a 200 response with zero cases.
    for (const char* state : {"pending", "rejected"}) {
        SCOPED_TRACE(state);
        auto applicant = registerAndLogin(http(), {.username = std::string("applicant_") + state});
        auto id = addVolunteer(applicant.userId, state);
        auto r = history("", applicant.auth());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, reply(applicant, id, 0, "0", "[]"));
    }
    // An account with no volunteers row gets a 404 with a plain-text message instead of an empty
    // history.
    auto plain = registerAndLogin(http(), {.username = "plain"});
    expectPlainError(history("", plain.auth()), 404, "ไม่พบข้อมูลอาสาสมัคร");
}

TEST_F(VolunteerHistoryTest, TheQueryNamesTheUserBeforeTheHeader) {
    std::string self = std::to_string(volunteer.userId), peer = std::to_string(colleague.userId);
    Headers selfToken{"Authorization: Bearer " + volunteer.token};
    struct Case {
        const char* name;
        std::string query;
        Headers headers;
        bool allowed;
    };
    // The id is taken from the query first and from X-User-ID second. Both values are trimmed, and
    // a blank query falls back to the header. The chosen id must be a positive number and must
    // match the bearer token's user; any other outcome gives a 400.
    const Case cases[] = {
        {"query over header", "?user_id=" + self, {"X-User-ID: " + peer, selfToken[0]}, true},
        {"header alone, trimmed", "", {"X-User-ID:  " + self + " ", selfToken[0]}, true},
        {"query trimmed", "?user_id=%20" + self + "%20", selfToken, true},
        {"blank query falls back to the header", "?user_id=%20", {"X-User-ID: " + self, selfToken[0]}, true},
        {"neither", "", selfToken, false},
        {"not a number", "?user_id=abc", selfToken, false},
        {"zero", "?user_id=0", selfToken, false},
        {"another user's id", "?user_id=" + peer, selfToken, false},
        {"query over a matching header", "?user_id=" + peer, volunteer.auth(), false},
        {"no token", "?user_id=" + self, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = history(c.query, c.headers);
        if (c.allowed) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.body, reply(volunteer, volunteerId, 0, "0", "[]"));
        } else {
            expectPlainError(r, 400, "Invalid user_id");
        }
    }
    // Only GET is served on this path.
    expectPlainError(http().request("POST", "/api/volunteer/history", volunteer.auth()), 405, "Method not allowed");
}

TEST_F(VolunteerHistoryTest, DatabaseFailuresAreReported) {
    // Only the deceased table is renamed, so the volunteer lookup still succeeds and the failure
    // comes from loading the history. The database's own error text is appended after the
    // service's message.
    database().exec("RENAME TABLE deceased_reports TO deceased_gone");
    auto r = history("", volunteer.auth());
    expectPlainError(r, 500,
                     "โหลดประวัติการช่วยเหลือไม่สำเร็จ: Error 1146 (42S02): Table '" + database().name() +
                         ".deceased_reports' doesn't exist");
    // Once volunteers is renamed too, the volunteer lookup fails before the history load, so the
    // message changes.
    database().exec("RENAME TABLE volunteers TO volunteers_gone");
    expectPlainError(
        history("", volunteer.auth()), 500,
        "ค้นหาข้อมูลอาสาสมัครไม่สำเร็จ: Error 1146 (42S02): Table '" + database().name() + ".volunteers' doesn't exist");
}

}  // namespace
}  // namespace apitest
