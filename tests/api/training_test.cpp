// Training courses: the volunteer's course list and level, quiz submissions with their
// attempt numbers, and the administrators' pending list, approval and rejection.
#include <boost/json.hpp>

#include "harness.hpp"

namespace apitest {
namespace {

class TrainingTest : public ServiceTest {
protected:
    // When the base setup was skipped or failed, the method returns before creating accounts,
    // since the server or database may be unusable.
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // An application that is still pending: only the record's existence matters here.
        trainee = registerAndLogin(http(), {.username = "trainee", .role = "volunteer"});
        // The volunteers row gets only user_id, leaving every other column at its default. The
        // tests below need only that the record exists.
        traineeId = addVolunteer(trainee.userId);
        admin = createAdminAndLogin(database(), http(), "admin1");
    }

    std::int64_t addVolunteer(std::int64_t userId) {
        return std::int64_t(database().exec("INSERT INTO volunteers (user_id) VALUES (?)", {userId}).insertId);
    }
    // Builds a submission body with training_id and total_questions. Refusal cases write other
    // bodies by hand to test the alternative keys and bad types.
    std::string submitBody(const Account& who, int course, int score, int total) {
        return "{\"user_id\":" + std::to_string(who.userId) + ",\"training_id\":" + std::to_string(course) +
               ",\"score\":" + std::to_string(score) + ",\"total_questions\":" + std::to_string(total) + "}";
    }
    // The Bearer token identifies the caller, independent of the user_id in the body;
    // SubmissionRefusals relies on this to send one user's id with another's token.
    Response submit(const std::string& body, const Account& who) {
        return http().json("POST", "/api/volunteer/training/submit", body, {"Authorization: Bearer " + who.token});
    }
    boost::json::object submitted(const Account& who, int course, int score, int total) {
        auto r = submit(submitBody(who, course, score, total), who);
        EXPECT_EQ(r.status, 200) << r.body;
        return boost::json::parse(r.body).as_object();
    }
    // The list endpoint declares charset=utf-8 in its content type, unlike the tracking endpoint.
    boost::json::object courses(const Account& who) {
        auto r = http().get("/api/volunteer/training?user_id=" + std::to_string(who.userId),
                            {"Authorization: Bearer " + who.token});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        return boost::json::parse(r.body).as_object();
    }
    // The action is "approve" or "reject", and the call always carries the administrator's token.
    // Whether the body names admin_id is up to each test.
    Response decide(const std::string& action, const std::string& body) {
        return http().json("POST", "/api/admin/volunteer-training/" + action, body,
                           {"Authorization: Bearer " + admin.token});
    }
    // `members` must start with a comma: ",\"result_id\":5" gives {"admin_id":N,"result_id":5},
    // and an empty string gives just the admin_id.
    std::string adminBody(const std::string& members) {
        return "{\"admin_id\":" + std::to_string(admin.userId) + members + "}";
    }
    // The volunteer's attempts at a course: attempt_number/approval_status/is_passed in id order.
    std::string attempts(std::int64_t volunteer, int course) {
        // COALESCE turns "no attempts" into an empty string instead of NULL. is_passed prints as 0
        // or 1, giving text such as "1/rejected/0,2/pending/1".
        return database().scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS('/', attempt_number, approval_status, is_passed)"
            " ORDER BY result_id), '') FROM volunteer_quiz_results WHERE volunteer_id = ? AND training_id = ?",
            {volunteer, course});
    }

    Account trainee, admin;
    std::int64_t traineeId = 0;
};

// A volunteer with no results sees all three active courses as not started, with level none and
// every counter at zero.
TEST_F(TrainingTest, ANewVolunteerSeesThreeCoursesNotStarted) {
    auto list = courses(trainee);
    EXPECT_EQ(list.at("success").as_bool(), true);
    EXPECT_EQ(list.at("user_id").as_int64(), trainee.userId);
    EXPECT_EQ(list.at("volunteer_id").as_int64(), traineeId);
    EXPECT_EQ(list.at("level").as_string(), "none");
    EXPECT_EQ(list.at("can_enter_volunteer").as_bool(), false);
    EXPECT_EQ(list.at("total_courses").as_int64(), 3);
    for (const char* key : {"completed_count", "passed_courses", "pending_count", "pending_courses"})
        EXPECT_EQ(list.at(key).as_int64(), 0) << key;

    const auto& items = list.at("courses").as_array();
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = items[i].as_object();
        // Courses come in training_id order 1 to 3, and course_id repeats training_id.
        std::int64_t id = std::int64_t(i) + 1;
        EXPECT_EQ(c.at("training_id").as_int64(), id);
        EXPECT_EQ(c.at("course_id").as_int64(), id);
        EXPECT_EQ(c.at("course_name"), c.at("title"));
        EXPECT_EQ(std::string(c.at("title").as_string()),
                  database().scalar("SELECT title FROM volunteer_training WHERE training_id = ?", {id}));
        EXPECT_EQ(c.at("status").as_string(), "not_started");
        EXPECT_EQ(c.at("video_url").as_string(), "");  // NULL reads as ""
        // Each course is seeded with a passing score of 70.
        EXPECT_EQ(c.at("passing_score").as_int64(), 70);
        EXPECT_EQ(c.at("is_active").as_bool(), true);
        EXPECT_EQ(c.at("is_passed").as_bool(), false);
        EXPECT_TRUE(c.at("approved_at").is_null());
        EXPECT_TRUE(c.at("completed_at").is_null());
        for (const char* key : {"attempt_number", "result_id", "score", "total_questions", "score_percent"})
            EXPECT_EQ(c.at(key).as_int64(), 0) << key;
    }
    // Counting the keys catches a field that is added to or dropped from each course object.
    EXPECT_EQ(items[0].as_object().size(), 19u);
}

// 7 of 10 is 70%, which passes and waits for an administrator. 6 of 9 is 66.67%, which is rejected
// at once with no administrator step. The percentage is reported unrounded.
TEST_F(TrainingTest, SeventyPercentPassesAndWaitsLowerIsRejectedAtOnce) {
    expectJson(submit(submitBody(trainee, 1, 7, 10), trainee), 200,
               "{\"message\":\"สอบผ่านแล้ว รอแอดมินอนุมัติ\",\"passed\":true,\"percent\":70,\"result_id\":1,"
               "\"score\":7,\"status\":\"pending\",\"success\":true,\"total\":10,\"training_id\":1,"
               "\"volunteer_id\":" +
                   std::to_string(traineeId) + "}");
    expectJson(submit(submitBody(trainee, 2, 6, 9), trainee), 200,
               "{\"message\":\"ยังไม่ผ่านเกณฑ์ 70%\",\"passed\":false,\"percent\":66.66666666666666,\"result_id\":2,"
               "\"score\":6,\"status\":\"rejected\",\"success\":true,\"total\":9,\"training_id\":2,"
               "\"volunteer_id\":" +
                   std::to_string(traineeId) + "}");
    EXPECT_EQ(attempts(traineeId, 1), "1/pending/1");
    EXPECT_EQ(attempts(traineeId, 2), "1/rejected/0");
    // Both results, including the automatic rejection, have completed_at set and no approver
    // fields.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM volunteer_quiz_results WHERE completed_at IS NOT NULL"
                                " AND approved_at IS NULL AND approved_by IS NULL"),
              "2");

    // The course's own passing score is shown but not applied.
    database().exec("UPDATE volunteer_training SET passing_score = 80 WHERE training_id = 3");
    // 14 of 20 is 70%, which passes under the fixed 70% threshold even though the course now asks
    // for 80.
    EXPECT_EQ(submitted(trainee, 3, 14, 20).at("status").as_string(), "pending");
    auto list = courses(trainee);
    const auto& third = list.at("courses").as_array()[2].as_object();
    EXPECT_EQ(third.at("passing_score").as_int64(), 80);
    // Courses 1 and 3 are waiting, so both counts are 2; the level stays none until an approval.
    EXPECT_EQ(list.at("pending_count").as_int64(), 2);
    EXPECT_EQ(list.at("pending_courses").as_int64(), 2);
    EXPECT_EQ(list.at("level").as_string(), "none");
}

// Numbering restarts for each (volunteer, course) pair: the trainee's course 1 reaches 3, while
// the peer's course 1 and the trainee's course 2 each start at 1.
TEST_F(TrainingTest, AttemptsAreNumberedPerVolunteerAndCourse) {
    auto peer = registerAndLogin(http(), {.username = "peer", .role = "volunteer"});
    auto peerId = addVolunteer(peer.userId);

    submitted(trainee, 1, 2, 10);
    submitted(trainee, 1, 6, 10);
    auto pass = submitted(trainee, 1, 9, 10);
    submitted(peer, 1, 1, 10);
    submitted(trainee, 2, 10, 10);
    EXPECT_EQ(attempts(traineeId, 1), "1/rejected/0,2/rejected/0,3/pending/1");
    EXPECT_EQ(attempts(peerId, 1), "1/rejected/0");
    EXPECT_EQ(attempts(traineeId, 2), "1/pending/1");

    // While a pass waits, another submission writes nothing.
    expectJson(submit(submitBody(trainee, 1, 10, 10), trainee), 200,
               "{\"message\":\"หลักสูตรนี้สอบผ่านแล้ว และกำลังรอแอดมินอนุมัติ\",\"passed\":true,\"result_id\":" +
                   std::to_string(pass.at("result_id").as_int64()) +
                   ",\"status\":\"pending\",\"success\":true,\"training_id\":1,\"volunteer_id\":" +
                   std::to_string(traineeId) + "}");

    // After a rejection the next attempt is written with the next number; once approved, nothing more.
    ASSERT_EQ(decide("reject", "{\"result_id\":" + std::to_string(pass.at("result_id").as_int64()) + "}").status, 200);
    // The rejected third attempt keeps is_passed 1, and the new attempt takes number 4.
    auto fourth = submitted(trainee, 1, 8, 10);
    EXPECT_EQ(attempts(traineeId, 1), "1/rejected/0,2/rejected/0,3/rejected/1,4/pending/1");
    ASSERT_EQ(
        decide("approve", adminBody(",\"result_id\":" + std::to_string(fourth.at("result_id").as_int64()))).status,
        200);
    // Once an attempt is approved, a new submission returns that attempt and writes no row.
    auto done = submitted(trainee, 1, 10, 10);
    EXPECT_EQ(done.at("status").as_string(), "approved");
    EXPECT_EQ(done.at("message").as_string(), "หลักสูตรนี้ผ่านและได้รับการอนุมัติแล้ว");
    EXPECT_EQ(done.at("result_id"), fourth.at("result_id"));
    EXPECT_EQ(attempts(traineeId, 1), "1/rejected/0,2/rejected/0,3/rejected/1,4/approved/1");

    // The list shows the latest attempt of each course.
    auto list = courses(trainee);
    const auto& first = list.at("courses").as_array()[0].as_object();
    // The list reports attempt 4, the latest attempt, not the first.
    EXPECT_EQ(first.at("attempt_number").as_int64(), 4);
    EXPECT_EQ(first.at("status").as_string(), "approved");
    EXPECT_EQ(first.at("is_passed").as_bool(), true);
    EXPECT_FALSE(first.at("approved_at").is_null());
    // 8 of 10 gives 80.
    EXPECT_EQ(first.at("score_percent").as_int64(), 80);
    // completed_count counts approved courses (course 1), and pending_count counts waiting ones
    // (course 2).
    EXPECT_EQ(list.at("completed_count").as_int64(), 1);
    EXPECT_EQ(list.at("pending_count").as_int64(), 1);
}

// The checks run in this order: JSON shape and types, user_id against the token, course range,
// total_questions above zero, 0 ≤ score ≤ total, volunteer record, and an active course.
TEST_F(TrainingTest, SubmissionRefusals) {
    auto outsider = registerAndLogin(http(), {.username = "outsider"});
    // Course 3 is deactivated so the last case reaches the not-found refusal for an inactive
    // course.
    database().exec("UPDATE volunteer_training SET is_active = 0 WHERE training_id = 3");
    std::string self = std::to_string(trainee.userId);
    struct Case {
        const char* name;
        std::string body;
        // The case refers to the fixture's or this test's accounts, which outlive the loop.
        const Account& who;
        long status;
        std::string message;
    };
    const Case cases[] = {
        {"not JSON", "{", trainee, 400, "Invalid JSON"},
        {"score as text", "{\"user_id\":" + self + ",\"training_id\":1,\"score\":\"7\",\"total\":10}", trainee, 400,
         "Invalid JSON"},
        {"no user", submitBody({}, 1, 7, 10), trainee, 400, "Invalid user_id"},
        {"another user's id", submitBody(trainee, 1, 7, 10), outsider, 400, "Invalid user_id"},
        // The course is checked before the volunteer record.
        {"course 4", submitBody(outsider, 4, 7, 10), outsider, 400, "หลักสูตรต้องอยู่ระหว่าง 1 ถึง 3"},
        {"course 0", submitBody(trainee, 0, 7, 10), trainee, 400, "หลักสูตรต้องอยู่ระหว่าง 1 ถึง 3"},
        {"no questions", submitBody(trainee, 1, 0, 0), trainee, 400, "Invalid total_questions"},
        {"score above total", submitBody(trainee, 1, 11, 10), trainee, 400, "Invalid score"},
        {"negative score", submitBody(trainee, 1, -1, 10), trainee, 400, "Invalid score"},
        {"no volunteer record", submitBody(outsider, 1, 7, 10), outsider, 404, "ไม่พบข้อมูลอาสาสมัคร"},
        {"inactive course", submitBody(trainee, 3, 7, 10), trainee, 404, "ไม่พบหลักสูตร"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectJson(submit(c.body, c.who), c.status, jsonFailure(c.message));
    }
    expectJson(http().get("/api/volunteer/training/submit", trainee.auth()), 405, jsonFailure("Method not allowed"));
    // None of the refused submissions wrote a row.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM volunteer_quiz_results"), "0");

    // course_id and total stand in when training_id and total_questions are not given.
    auto r =
        submit("{\"user_id\":" + self + ",\"course_id\":2,\"score\":7,\"total\":10,\"total_questions\":0}", trainee);
    // A zero total_questions counts as absent, so total is used and 10 is stored.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(attempts(traineeId, 2), "1/pending/1");
    EXPECT_EQ(database().scalar("SELECT total_questions FROM volunteer_quiz_results"), "10");
    // An inactive course is left out of the list.
    EXPECT_EQ(courses(trainee).at("courses").as_array().size(), 2u);
}

// Every way of naming a user other than the token's owner gets the same 400 "Invalid user_id".
// This includes no token, a padded id and zero. Only the token's own user without a volunteer row
// gets 404.
TEST_F(TrainingTest, CourseListRefusals) {
    auto outsider = registerAndLogin(http(), {.username = "outsider"});
    std::string self = std::to_string(trainee.userId);
    Headers token{"Authorization: Bearer " + trainee.token};
    struct Case {
        const char* name;
        std::string query;
        Headers headers;
        long status;
        std::string message;
    };
    const Case cases[] = {
        {"no user_id", "", token, 400, "Missing user_id"},
        {"not a number", "?user_id=abc", token, 400, "Invalid user_id"},
        {"not trimmed", "?user_id=%20" + self, token, 400, "Invalid user_id"},
        {"zero", "?user_id=0", token, 400, "Invalid user_id"},
        {"no token", "?user_id=" + self, {}, 400, "Invalid user_id"},
        {"another user's id", "?user_id=" + std::to_string(outsider.userId), token, 400, "Invalid user_id"},
        {"no volunteer record",
         "?user_id=" + std::to_string(outsider.userId),
         {"Authorization: Bearer " + outsider.token},
         404,
         "ไม่พบข้อมูลอาสาสมัคร"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectJson(http().get("/api/volunteer/training" + c.query, c.headers), c.status, jsonFailure(c.message));
    }
    // Only GET is served on the list path.
    expectJson(http().request("POST", "/api/volunteer/training?user_id=" + self, token), 405,
               jsonFailure("Method not allowed"));
}

// Waiting results are listed by completed_at, oldest first. Failed results never appear because
// they are rejected on submission.
TEST_F(TrainingTest, AdministratorsListApproveAndRejectWaitingResults) {
    auto peer = registerAndLogin(http(), {.username = "peer", .role = "volunteer"});
    auto peerId = addVolunteer(peer.userId);
    expectJson(http().get("/api/admin/volunteer-training/pending", {"Authorization: Bearer " + admin.token}), 200,
               "{\"count\":0,\"items\":[],\"success\":true}");

    // Submitted in this order; completion times make the peer's result the oldest.
    auto first = submitted(trainee, 2, 7, 9).at("result_id").as_int64();
    auto second = submitted(peer, 2, 9, 9).at("result_id").as_int64();
    auto third = submitted(trainee, 1, 8, 10).at("result_id").as_int64();
    submitted(trainee, 3, 1, 10);  // failed: never waits
    // The completion times are set so list order differs from result_id order: second (Jan 1),
    // then first (Jan 2), then third (Jan 3).
    database().exec("UPDATE volunteer_quiz_results SET completed_at = '2024-01-02 10:00:00' WHERE result_id = ?",
                    {first});
    database().exec("UPDATE volunteer_quiz_results SET completed_at = '2024-01-01 10:00:00' WHERE result_id = ?",
                    {second});
    database().exec("UPDATE volunteer_quiz_results SET completed_at = '2024-01-03 10:00:00' WHERE result_id = ?",
                    {third});

    auto r = http().get("/api/admin/volunteer-training/pending", {"Authorization: Bearer " + admin.token});
    ASSERT_EQ(r.status, 200) << r.body;
    auto list = boost::json::parse(r.body).as_object();
    EXPECT_EQ(list.at("count").as_int64(), 3);
    const auto& items = list.at("items").as_array();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].at("result_id").as_int64(), second);
    EXPECT_EQ(items[0].at("volunteer_id").as_int64(), peerId);
    EXPECT_EQ(items[1].at("result_id").as_int64(), first);
    EXPECT_EQ(items[2].at("result_id").as_int64(), third);
    std::string course2 = database().scalar("SELECT title FROM volunteer_training WHERE training_id = 2");
    // score_percent here is rounded to two decimals: 7/9 = 77.777… gives 77.78. submitted_at
    // repeats completed_at, and course_name repeats title.
    EXPECT_NE(r.body.find("{\"completed_at\":\"2024-01-02T10:00:00Z\",\"course_id\":2,\"course_name\":\"" + course2 +
                          "\",\"result_id\":" + std::to_string(first) +
                          ",\"score\":7,\"score_percent\":77.78,\"status\":\"pending\",\"submitted_at\":"
                          "\"2024-01-02T10:00:00Z\",\"title\":\"" +
                          course2 + "\",\"total_questions\":9,\"training_id\":2,\"volunteer_id\":" +
                          std::to_string(traineeId) + "}"),
              std::string::npos)
        << r.body;
    // The volunteer's own list computes the percentage in double precision instead.
    auto own = http().get("/api/volunteer/training?user_id=" + std::to_string(trainee.userId),
                          {"Authorization: Bearer " + trainee.token});
    // The same result appears in the volunteer's own list as the full double 77.77777777777779.
    EXPECT_NE(own.body.find("\"score_percent\":77.77777777777779,"), std::string::npos) << own.body;

    // By course alone: the oldest waiting result of that course, whichever volunteer's.
    expectJson(decide("approve", adminBody(",\"training_id\":2")), 200,
               "{\"message\":\"อนุมัติหลักสูตรเรียบร้อยแล้ว\",\"result_id\":" + std::to_string(second) +
                   ",\"status\":\"approved\",\"success\":true}");
    // Approval sets is_passed 1, stores the approving administrator's id, and stamps approved_at.
    EXPECT_EQ(
        database().scalar("SELECT CONCAT_WS('/', approval_status, is_passed, approved_by, approved_at IS NOT NULL)"
                          " FROM volunteer_quiz_results WHERE result_id = ?",
                          {second}),
        "approved/1/" + std::to_string(admin.userId) + "/1");
    // Reject needs no admin_id. By course it takes the oldest waiting result of course 2, which is
    // now `first` because `second` was approved. Rejection leaves is_passed 1 and the approver
    // fields NULL.
    expectJson(decide("reject", "{\"training_id\":2}"), 200,
               "{\"message\":\"ปฏิเสธหลักสูตรแล้ว\",\"result_id\":" + std::to_string(first) +
                   ",\"status\":\"rejected\",\"success\":true}");
    EXPECT_EQ(database().scalar("SELECT CONCAT_WS('/', approval_status, is_passed, approved_by IS NULL,"
                                " approved_at IS NULL) FROM volunteer_quiz_results WHERE result_id = ?",
                                {first}),
              "rejected/1/1/1");

    // Decisions are final: a second decision on a result finds nothing waiting.
    std::string decided = ",\"result_id\":" + std::to_string(second);
    // For the same already-decided result, approve answers 400 while reject answers 404, each with
    // its own message.
    expectJson(decide("approve", adminBody(decided)), 400, jsonFailure("ไม่พบรายการ หรือรายการถูกอนุมัติแล้ว"));
    expectJson(decide("reject", adminBody(decided)), 404, jsonFailure("ไม่พบรายการ หรือรายการไม่ได้อยู่ในสถานะรออนุมัติ"));
    // Course 2 has nothing left waiting, so a decision by course finds nothing.
    expectJson(decide("approve", adminBody(",\"training_id\":2")), 404, jsonFailure("ไม่พบผลสอบที่รออนุมัติ"));
    expectJson(decide("reject", "{\"training_id\":2}"), 404, jsonFailure("ไม่พบผลสอบที่รออนุมัติ"));
    // A zero id counts as absent, so a body with neither id, or with both ids zero, is incomplete.
    expectJson(decide("approve", adminBody("")), 400, jsonFailure("กรุณาระบุ result_id หรือ training_id"));
    expectJson(decide("reject", "{\"result_id\":0,\"training_id\":0}"), 400,
               jsonFailure("กรุณาระบุ result_id หรือ training_id"));
    expectJson(decide("reject", "[1"), 400, jsonFailure("Invalid JSON"));
    expectJson(http().get("/api/admin/volunteer-training/approve", {"Authorization: Bearer " + admin.token}), 405,
               jsonFailure("Method not allowed"));

    // The stored approver must be the administrator whose token is used.
    std::string third_id = ",\"result_id\":" + std::to_string(third);
    // Approval needs an admin_id equal to the token's user. A missing admin_id, or one naming
    // another user, gives 401.
    for (const std::string& body : {"{\"result_id\":" + std::to_string(third) + "}",
                                    "{\"admin_id\":" + std::to_string(trainee.userId) + third_id + "}"}) {
        SCOPED_TRACE(body);
        expectJsonFailure(decide("approve", body), 401, "Unauthorized");
    }
    // The approver is judged once the body has named a result: an empty body is still incomplete.
    expectJsonFailure(decide("approve", "{}"), 400, "กรุณาระบุ result_id หรือ training_id");
    // A non-administrator token naming the administrator's id gets 403 instead.
    EXPECT_EQ(http()
                  .json("POST", "/api/admin/volunteer-training/approve", adminBody(third_id),
                        {"Authorization: Bearer " + trainee.token})
                  .status,
              403);
    // None of the refused approvals changed the third result, which is still waiting.
    EXPECT_EQ(attempts(traineeId, 1), "1/pending/1");
}

// Approved course counts map to levels: one gives bronze, two give silver, three give gold.
// can_enter_volunteer turns true from the first approval.
TEST_F(TrainingTest, LevelFollowsTheApprovedCourses) {
    const char* levels[] = {"bronze", "silver", "gold"};
    for (int course = 1; course <= 3; ++course) {
        SCOPED_TRACE(course);
        // A full score always passes, so each result is waiting and can be approved at once.
        auto id = submitted(trainee, course, 10, 10).at("result_id").as_int64();
        ASSERT_EQ(decide("approve", adminBody(",\"result_id\":" + std::to_string(id))).status, 200);
        auto list = courses(trainee);
        EXPECT_EQ(list.at("level").as_string(), levels[course - 1]);
        EXPECT_EQ(list.at("can_enter_volunteer").as_bool(), true);
        EXPECT_EQ(list.at("passed_courses").as_int64(), course);
        EXPECT_EQ(list.at("pending_count").as_int64(), 0);
    }
}

}  // namespace
}  // namespace apitest
