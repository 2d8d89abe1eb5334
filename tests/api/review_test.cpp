// Reviews of volunteers: a reporter rates the volunteer of a finished case once, checks
// whether it may review, and fetches its own review.
#include <boost/json.hpp>

#include "harness.hpp"

namespace apitest {
namespace {

using pawlert::sql::Param;

// Fixture shared by every review test. Each test starts with three registered accounts and one
// volunteers row. Report rows are inserted straight into the database, while reviews go through
// the HTTP endpoints, so each test controls case status and ownership directly.
class ReviewTest : public ServiceTest {
protected:
    // Runs the base setup first. It returns early when that setup skipped or already failed, so no
    // accounts are registered in that state.
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // The reporter owns most cases in these tests, and its token is the one that should pass
        // the ownership checks.
        reporter = registerAndLogin(http(), {.username = "reporter"});
        other = registerAndLogin(http(), {.username = "other"});
        // Only the helper's volunteers row id is kept, not its user id, because reports and
        // reviews refer to the volunteer by that row id.
        auto helper = registerAndLogin(http(), {.username = "helper", .role = "volunteer"});
        volunteerId =
            std::int64_t(database().exec("INSERT INTO volunteers (user_id) VALUES (?)", {helper.userId}).insertId);
    }

    // Inserts an emergency report and returns its auto-increment report id. The case code comes
    // from the per-test counter, giving "SOS-R1", "SOS-R2" and so on. Passing nullptr as the
    // volunteer leaves the case unassigned.
    std::int64_t addEmergency(std::int64_t reporterId, const std::string& status, Param volunteer) {
        return std::int64_t(
            database()
                .exec("INSERT INTO emergency_reports (user_id, case_code, status, assigned_volunteer_id)"
                      " VALUES (?, ?, ?, ?)",
                      {reporterId, "SOS-R" + std::to_string(++reports), status, volunteer})
                .insertId);
    }
    // Inserts a deceased report under a report_id the caller chooses. This lets a test give it the
    // same number as an emergency report, or a free number such as 500 or 900.
    void addDeceased(std::int64_t reportId, std::int64_t reporterId, const std::string& status, Param volunteer) {
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, status, assigned_volunteer_id) VALUES (?, ?, ?, ?)",
            {reportId, reporterId, status, volunteer});
    }
    // Builds the request body by concatenation, with extra spliced in just before the closing
    // brace, so extra must start with a comma. For example, reviewBody(7, 3, 5,
    // ",\"comment\":\"x\"") gives {"assignment_id":7,"volunteer_id":3,"rating":5,"comment":"x"}.
    std::string reviewBody(std::int64_t assignment, std::int64_t volunteer, int rating, const std::string& extra = "") {
        return "{\"assignment_id\":" + std::to_string(assignment) + ",\"volunteer_id\":" + std::to_string(volunteer) +
               ",\"rating\":" + std::to_string(rating) + extra + "}";
    }
    // Headers are passed explicitly so refusal cases can send no identity at all, or a user id and
    // token that disagree.
    Response submit(const std::string& body, const Headers& headers) {
        return http().json("POST", "/api/review/submit", body, headers);
    }
    // Sends only report_id, without report_type, so the service's default kind decides which
    // report the number names.
    Response check(std::int64_t reportId, const Account& who) {
        return http().get("/api/review/check?report_id=" + std::to_string(reportId), who.auth());
    }

    // The other account is a second user with no claim on the reporter's cases; it is used to
    // provoke ownership refusals.
    Account reporter, other;
    // Id of the helper's volunteers row, set in SetUp and used as the assigned volunteer of every
    // case.
    std::int64_t volunteerId = 0;
    // Feeds the case codes. It is a fixture member, so the numbering starts again in every test.
    int reports = 0;
};

// Follows one emergency case through the full flow: check before review, submit, check after,
// duplicate submit, fetch by the owner, fetch by another user, then a direct insert blocked by the
// table's unique key.
TEST_F(ReviewTest, ReporterReviewsAFinishedCaseOnce) {
    auto id = addEmergency(reporter.userId, "completed", volunteerId);
    std::string vol = std::to_string(volunteerId), rid = std::to_string(id);

    // Before any review exists, review_id is reported as 0 and can_review is true, because the
    // case is completed and has an assigned volunteer.
    expectJson(check(id, reporter), 200,
               "{\"can_review\":true,\"is_reviewed\":false,\"message\":\"สามารถรีวิวอาสาสมัครได้\","
               "\"report_type\":\"emergency\",\"review_id\":0,\"status\":\"completed\",\"success\":true,"
               "\"volunteer_id\":" +
                   vol + "}");

    // A user_id in the body is ignored: the acting user is the reviewer.
    auto r =
        submit(reviewBody(id, volunteerId, 5,
                          ",\"user_id\":" + std::to_string(other.userId) + ",\"comment\":\"  ช่วยน้องหมาได้ทันเวลา  \""),
               reporter.auth());
    // The reply carries the comment with its surrounding spaces trimmed. It gets review_id 1 as
    // the first review written in this test.
    expectJson(r, 200,
               "{\"assignment_id\":" + rid +
                   ",\"comment\":\"ช่วยน้องหมาได้ทันเวลา\",\"message\":\"✅ ส่งรีวิวสำเร็จ!\","
                   "\"rating\":5,\"report_type\":\"emergency\",\"review_id\":1,\"success\":true,\"volunteer_id\":" +
                   vol + "}");
    // CONCAT_WS joins the stored columns, and the two IS NOT NULL tests render as 1. The expected
    // row shows the reporter as user_id even though the body named the other account.
    EXPECT_EQ(database().scalar("SELECT CONCAT_WS('|', assignment_id, user_id, volunteer_id, rating, comment,"
                                " created_at IS NOT NULL, updated_at IS NOT NULL) FROM volunteer_reviews"),
              rid + "|" + std::to_string(reporter.userId) + "|" + vol + "|5|ช่วยน้องหมาได้ทันเวลา|1|1");

    // After the review, no message is returned and review_id points at the stored review, so a
    // client can tell that a review was already given.
    expectJson(check(id, reporter), 200,
               "{\"can_review\":false,\"is_reviewed\":true,\"report_type\":\"emergency\",\"review_id\":1,"
               "\"status\":\"completed\",\"success\":true,\"volunteer_id\":" +
                   vol + "}");
    // A repeat submission is refused with 409 even with a different rating. The reply names the
    // existing review.
    expectJson(submit(reviewBody(id, volunteerId, 4), reporter.auth()), 409,
               "{\"is_reviewed\":true,\"message\":\"คุณรีวิวเคสนี้ไปแล้ว\",\"review_id\":1,\"success\":false}");

    // Fetches the review by assignment_id. Only the requesting user's own review is returned, as
    // the later 404 for the other account shows.
    auto got = http().get("/api/review/get?assignment_id=" + rid, reporter.auth());
    ASSERT_EQ(got.status, 200) << got.body;
    auto review = boost::json::parse(got.body).as_object();
    EXPECT_EQ(review.at("is_reviewed"), true);
    EXPECT_EQ(review.at("success"), true);
    auto stored = review.at("review").as_object();
    // Boost.JSON values compare directly with integers and strings, so the stored fields are
    // checked without conversion.
    EXPECT_EQ(stored.at("assignment_id"), id);
    EXPECT_EQ(stored.at("comment"), "ช่วยน้องหมาได้ทันเวลา");
    EXPECT_EQ(stored.at("rating"), 5);
    EXPECT_EQ(stored.at("review_id"), 1);
    EXPECT_EQ(stored.at("user_id"), reporter.userId);
    EXPECT_EQ(stored.at("volunteer_id"), volunteerId);
    // The reply's created_at must equal the stored timestamp rendered in the %Y-%m-%dT%H:%i:%sZ
    // form.
    EXPECT_EQ(std::string(stored.at("created_at").as_string()),
              database().scalar("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%sZ') FROM volunteer_reviews"));

    // The reporter's review is its own: another user finds none for the same case.
    expectJson(http().get("/api/review/get?assignment_id=" + rid, other.auth()), 404,
               "{\"is_reviewed\":false,\"message\":\"ยังไม่พบรีวิว\",\"success\":false}");
    // Once the reviewer exists, the unique key keeps a second review of the case out.
    EXPECT_FALSE(
        now(database().db().execute("INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating)"
                                    " VALUES (?, ?, ?, 3)",
                                    id, reporter.userId, volunteerId)));
}

// Each case breaks one rule while passing the ones checked before it, so the expected reply also
// pins down the order of checks. For example, rating 0 on the unknown case 999 gets the rating
// message, not 404.
TEST_F(ReviewTest, SubmissionRefusalsInOrder) {
    // The three cases are: finished and assigned, assigned but still in progress, and finished
    // with no volunteer.
    auto done = addEmergency(reporter.userId, "completed", volunteerId);
    auto working = addEmergency(reporter.userId, "in_progress", volunteerId);
    auto unassigned = addEmergency(reporter.userId, "completed", nullptr);
    // One refused submission: its label, the body, the headers sent, the expected status and the
    // exact expected reply.
    struct Case {
        const char* name;
        std::string body;
        Headers headers;
        long status;
        std::string reply;
    };
    // The second case claims the reporter in X-User-ID but carries the other account's token, and
    // it is refused with 401 before the body is read.
    const Case cases[] = {
        {"no acting user", reviewBody(done, volunteerId, 5), {}, 401, jsonFailure("ไม่พบ user_id")},
        {"token of another user",
         reviewBody(done, volunteerId, 5),
         {"X-User-ID: " + std::to_string(reporter.userId), "Authorization: Bearer " + other.token},
         401,
         jsonFailure("user_id ไม่ถูกต้อง")},
        {"not JSON", "{rating:5", reporter.auth(), 400, jsonFailure("JSON ไม่ถูกต้อง")},
        {"rating as text", "{\"assignment_id\":1,\"volunteer_id\":1,\"rating\":\"5\"}", reporter.auth(), 400,
         jsonFailure("JSON ไม่ถูกต้อง")},
        {"no assignment", reviewBody(0, volunteerId, 5), reporter.auth(), 400, jsonFailure("ไม่พบ assignment_id")},
        {"no volunteer", reviewBody(done, 0, 5), reporter.auth(), 400, jsonFailure("ไม่พบ volunteer_id")},
        // Ratings out of range are refused before the case is looked up.
        {"rating 0", reviewBody(999, volunteerId, 0), reporter.auth(), 400, jsonFailure("คะแนนต้องอยู่ระหว่าง 1 ถึง 5")},
        {"rating 6", reviewBody(999, volunteerId, 6), reporter.auth(), 400, jsonFailure("คะแนนต้องอยู่ระหว่าง 1 ถึง 5")},
        {"unknown case", reviewBody(999, volunteerId, 5), reporter.auth(), 404, jsonFailure("ไม่พบเคส 999")},
        {"not the reporter", reviewBody(done, volunteerId, 5), other.auth(), 403, jsonFailure("คุณไม่มีสิทธิ์รีวิวเคสนี้")},
        {"another volunteer", reviewBody(done, volunteerId + 1, 5), reporter.auth(), 400,
         jsonFailure("อาสาสมัครไม่ตรงกับเคส")},
        {"no volunteer assigned", reviewBody(unassigned, volunteerId, 5), reporter.auth(), 400,
         jsonFailure("อาสาสมัครไม่ตรงกับเคส")},
        {"case not finished", reviewBody(working, volunteerId, 5), reporter.auth(), 409,
         "{\"message\":\"เคสนี้ยังไม่เสร็จสิ้น ไม่สามารถรีวิวได้\",\"status\":\"in_progress\",\"success\":false}"},
    };
    // SCOPED_TRACE adds the case name to any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectJson(submit(c.body, c.headers), c.status, c.reply);
    }
    // Any method other than POST on the submit endpoint is answered with 405.
    expectJson(http().get("/api/review/submit", reporter.auth()), 405, jsonFailure("Method not allowed"));
}

// Shows that the finished test ignores letter case and surrounding spaces, and that "collected"
// counts as finished. Check, submit and fetch are run for both emergency and deceased reports.
TEST_F(ReviewTest, FinishedStatusIgnoresCaseAndSpaceAndCoversBothKinds) {
    struct Case {
        const char* status;
        bool deceased;
        bool finished;
    };
    // "Completed " has a trailing space and " COLLECTED" a leading one. Both still count as
    // finished.
    const Case cases[] = {
        {"Completed ", false, true},   {"completed", true, true},  {" COLLECTED", true, true},
        {"in_progress", false, false}, {"accepted", false, false}, {"arrived", true, false},
    };
    // Deceased reports get numbers picked here, 500, 501 and 502 in order, because addDeceased
    // takes its id from the caller.
    std::int64_t nextDeceased = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // An emergency case takes its auto-increment id. A deceased case takes the next
        // hand-picked number, and its row is inserted on the next line.
        std::int64_t id = c.deceased ? nextDeceased++ : addEmergency(reporter.userId, c.status, volunteerId);
        if (c.deceased) addDeceased(id, reporter.userId, c.status, volunteerId);
        auto r = check(id, reporter);
        ASSERT_EQ(r.status, 200) << r.body;
        auto reply = boost::json::parse(r.body).as_object();
        EXPECT_EQ(reply.at("can_review"), c.finished);
        // The status is echoed exactly as stored, spaces and letter case included, even though the
        // finished test normalizes it.
        EXPECT_EQ(reply.at("status"), c.status);  // as stored
        EXPECT_EQ(reply.at("report_type"), c.deceased ? "deceased" : "emergency");
        // For an unfinished case the check carries an explanation and leaves out review_id
        // entirely.
        if (!c.finished) {
            EXPECT_EQ(reply.at("message"), "เคสยังไม่เสร็จสิ้น ไม่สามารถรีวิวได้");
            EXPECT_FALSE(reply.contains("review_id"));
        }

        // Rating 1 is the lowest accepted; an empty comment is stored and read back as "".
        auto s = submit(reviewBody(id, volunteerId, 1, ",\"comment\":\"   \""), reporter.auth());
        // Each case is submitted once. Finished ones succeed with 200 and unfinished ones are
        // refused with 409, so no duplicate refusal can interfere.
        EXPECT_EQ(s.status, c.finished ? 200 : 409) << s.body;
        if (c.finished) {
            EXPECT_EQ(boost::json::parse(s.body).at("report_type"), c.deceased ? "deceased" : "emergency");
            // The fetch endpoint accepts report_id in place of assignment_id.
            auto got = http().get("/api/review/get?report_id=" + std::to_string(id), reporter.auth());
            ASSERT_EQ(got.status, 200) << got.body;
            // A comment of only spaces is trimmed to an empty string, and that empty string is
            // stored and returned.
            EXPECT_EQ(boost::json::parse(got.body).at("review").at("comment"), "");
        }
    }
}

// When an emergency and a deceased report share a number and no kind is given, the emergency
// report decides ownership. Its owner is the other account here.
TEST_F(ReviewTest, AnEmergencyReportShadowsTheDeceasedReportWithItsId) {
    auto id = addEmergency(other.userId, "completed", volunteerId);
    addDeceased(id, reporter.userId, "completed", volunteerId);
    // The reporter owns only the deceased report with this number, so both submit and check refuse
    // it with 403.
    expectJson(submit(reviewBody(id, volunteerId, 5), reporter.auth()), 403, jsonFailure("คุณไม่มีสิทธิ์รีวิวเคสนี้"));
    expectJson(check(id, reporter), 403,
               "{\"can_review\":false,\"is_reviewed\":false,\"message\":\"คุณไม่มีสิทธิ์รีวิวเคสนี้\",\"success\":false}");
    // The owner of the emergency report can review under the same number.
    EXPECT_EQ(submit(reviewBody(id, volunteerId, 5), other.auth()).status, 200);
}

// Emergency and deceased reports number independently. A review may name the kind of its
// report; the review row remembers it, so one number can carry a review of each kind.
TEST_F(ReviewTest, ReportTypeChoosesTheKindOfASharedId) {
    // Sets up one shared number that names two reports: an emergency case owned by the other
    // account, and a deceased case owned by the reporter with status "collected".
    auto shared = addEmergency(other.userId, "completed", volunteerId);
    addDeceased(shared, reporter.userId, "collected", volunteerId);
    std::string id = std::to_string(shared), vol = std::to_string(volunteerId);
    // The kind is appended to the query as given. "%20Deceased" decodes to " Deceased", which
    // exercises trimming and case folding of report_type.
    auto checkKind = [&](const std::string& kind, const Account& who) {
        return http().get("/api/review/check?report_id=" + id + "&report_type=" + kind, who.auth());
    };

    // Without a kind the number names the emergency report, another reporter's case.
    expectJson(submit(reviewBody(shared, volunteerId, 2), reporter.auth()), 403, jsonFailure("คุณไม่มีสิทธิ์รีวิวเคสนี้"));
    // With it, the deceased report's own reporter reviews that case (letter case and spaces aside).
    expectJson(checkKind("%20Deceased", reporter), 200,
               "{\"can_review\":true,\"is_reviewed\":false,\"message\":\"สามารถรีวิวอาสาสมัครได้\","
               "\"report_type\":\"deceased\",\"review_id\":0,\"status\":\"collected\",\"success\":true,"
               "\"volunteer_id\":" +
                   vol + "}");
    // report_type in the body selects the deceased report. The reply echoes that kind, and the
    // comment defaults to "" when none is sent.
    expectJson(submit(reviewBody(shared, volunteerId, 2, ",\"report_type\":\"deceased\""), reporter.auth()), 200,
               "{\"assignment_id\":" + id +
                   ",\"comment\":\"\",\"message\":\"✅ ส่งรีวิวสำเร็จ!\",\"rating\":2,\"report_type\":\"deceased\","
                   "\"review_id\":1,\"success\":true,\"volunteer_id\":" +
                   vol + "}");
    // The emergency report's reporter reviews the emergency case of the same number.
    ASSERT_EQ(submit(reviewBody(shared, volunteerId, 5, ",\"report_type\":\"emergency\""), other.auth()).status, 200);
    // Two review rows now share one assignment number, told apart by kind and user. GROUP_CONCAT
    // lists them in review_id order.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('/', report_type, user_id, rating) ORDER BY review_id)"
                                " FROM volunteer_reviews"),
              "deceased/" + std::to_string(reporter.userId) + "/2,emergency/" + std::to_string(other.userId) + "/5");

    // Checking the deceased kind now shows the review and turns can_review off.
    expectJson(checkKind("deceased", reporter), 200,
               "{\"can_review\":false,\"is_reviewed\":true,\"report_type\":\"deceased\",\"review_id\":1,"
               "\"status\":\"collected\",\"success\":true,\"volunteer_id\":" +
                   vol + "}");
    // A second deceased review by the same reporter is refused with 409. The uniqueness therefore
    // applies within a kind.
    expectJson(submit(reviewBody(shared, volunteerId, 4, ",\"report_type\":\"deceased\""), reporter.auth()), 409,
               "{\"is_reviewed\":true,\"message\":\"คุณรีวิวเคสนี้ไปแล้ว\",\"review_id\":1,\"success\":false}");
    // Fetching with report_type=deceased returns the reporter's rating of 2. The emergency review
    // under this number belongs to the other account, so the next request for that kind finds
    // nothing.
    auto got = http().get("/api/review/get?assignment_id=" + id + "&report_type=deceased", reporter.auth());
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(boost::json::parse(got.body).at("review").at("rating"), 2);
    expectJson(http().get("/api/review/get?assignment_id=" + id + "&report_type=emergency", reporter.auth()), 404,
               "{\"is_reviewed\":false,\"message\":\"ยังไม่พบรีวิว\",\"success\":false}");
    // A kind without a report of that number is not found.
    auto lone = addEmergency(reporter.userId, "completed", volunteerId);
    // Asking for the deceased kind of a number that has only an emergency report gives 404, and
    // the message includes the number.
    expectJson(
        http().get("/api/review/check?report_id=" + std::to_string(lone) + "&report_type=deceased", reporter.auth()),
        404,
        "{\"can_review\":false,\"is_reviewed\":false,\"message\":\"ไม่พบเคส " + std::to_string(lone) +
            "\",\"success\":false}");

    // One reporter with both kinds under one number reviews each once.
    auto both = addEmergency(reporter.userId, "completed", volunteerId);
    // The same reporter now owns both kinds under one number.
    addDeceased(both, reporter.userId, "completed", volunteerId);
    // Without report_type the emergency report is reviewed. The deceased one can then be reviewed
    // once, and a second attempt gets 409.
    EXPECT_EQ(submit(reviewBody(both, volunteerId, 3), reporter.auth()).status, 200);
    EXPECT_EQ(submit(reviewBody(both, volunteerId, 4, ",\"report_type\":\"deceased\""), reporter.auth()).status, 200);
    EXPECT_EQ(submit(reviewBody(both, volunteerId, 4, ",\"report_type\":\"deceased\""), reporter.auth()).status, 409);

    // The refused replies are gathered when the array is built, one request per endpoint, each
    // with an unknown kind: "sos" for submit and check, "emergencies" for get.
    struct Case {
        const char* name;
        Response reply;
    };
    const Case refused[] = {
        {"submit", submit(reviewBody(shared, volunteerId, 5, ",\"report_type\":\"sos\""), reporter.auth())},
        {"check", checkKind("sos", reporter)},
        {"get", http().get("/api/review/get?assignment_id=" + id + "&report_type=emergencies", reporter.auth())},
    };
    // All three endpoints refuse an unrecognized report_type with 400 and the same message.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expectJsonFailure(c.reply, 400, "report_type ไม่ถูกต้อง");
    }
}

// An installation whose reviews predate their kind: the first start adds the column, marks
// the reviews whose number names only a deceased report, and says so once.
TEST_F(ReviewTest, EarlierReviewsLearnTheirKindOnce) {
    // The table as earlier versions of the service made it.
    database().exec(
        "ALTER TABLE volunteer_reviews DROP INDEX uq_review_assignment_user, DROP COLUMN report_type,"
        " ADD UNIQUE KEY uq_review_assignment_user (assignment_id, user_id)");
    // This number has an emergency report by the other account and a deceased report by the
    // reporter. The other account's old review of it must stay marked as emergency.
    auto shared = addEmergency(other.userId, "completed", volunteerId);
    addDeceased(shared, reporter.userId, "completed", volunteerId);
    // Number 900 names only a deceased report, so its old review is the one counted in the log
    // line.
    addDeceased(900, reporter.userId, "completed", volunteerId);
    // Inserts the old-style reviews without report_type, because the column was dropped above.
    for (auto [assignment, user] : {std::pair{shared, other.userId}, std::pair{std::int64_t(900), reporter.userId}})
        database().exec(
            "INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating) VALUES (?, ?, ?, 4)",
            {assignment, user, volunteerId});

    // The count of 1 in the line is the single review under number 900.
    const std::string line = "table volunteer_reviews: column report_type added (reviews of deceased reports: 1)";
    // Restarting the service against the altered table triggers the migration at startup.
    startServer();
    // The exact line must appear exactly once among the parsed stderr messages.
    auto log = parseLog(server().stderrText());
    EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), line), 1) << server().stderrText();
    // Number shared keeps the emergency kind even though a deceased report with that number
    // exists. Only number 900 becomes deceased.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('/', assignment_id, report_type) ORDER BY review_id)"
                                " FROM volunteer_reviews"),
              std::to_string(shared) + "/emergency,900/deceased");
    // After migration the old review of 900 is found when checking the deceased kind.
    auto r = http().get("/api/review/check?report_id=900&report_type=deceased", reporter.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("is_reviewed"), true);

    // A second start finds the column already present, so no migration line is written.
    startServer();
    EXPECT_EQ(server().stderrText().find("column report_type added"), std::string::npos) << server().stderrText();
}

// Checks the check endpoint in each case state: unassigned, reviewed then reopened, unknown,
// malformed query, missing or wrong user, and wrong method.
TEST_F(ReviewTest, CheckAnswersEachCaseState) {
    // For a pending case with no volunteer, check succeeds but gives volunteer_id 0, can_review
    // false and no review_id.
    auto waiting = addEmergency(reporter.userId, "pending", nullptr);
    expectJson(check(waiting, reporter), 200,
               "{\"can_review\":false,\"is_reviewed\":false,\"message\":\"ยังไม่มีอาสาสมัครรับเคส\","
               "\"report_type\":\"emergency\",\"status\":\"pending\",\"success\":true,\"volunteer_id\":0}");
    // Only the reporter may ask, even before a volunteer takes the case.
    expectJson(check(waiting, other), 403,
               "{\"can_review\":false,\"is_reviewed\":false,\"message\":\"คุณไม่มีสิทธิ์รีวิวเคสนี้\",\"success\":false}");

    // A review, once given, is reported whatever the case's status has become.
    auto reopened = addEmergency(reporter.userId, "completed", volunteerId);
    // The case is reviewed first, then its status is changed straight in the database.
    ASSERT_EQ(submit(reviewBody(reopened, volunteerId, 4), reporter.auth()).status, 200);
    database().exec("UPDATE emergency_reports SET status = 'in_progress' WHERE report_id = ?", {reopened});
    // is_reviewed and review_id still come back although the case is no longer finished.
    auto r = check(reopened, reporter);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("is_reviewed"), true);
    EXPECT_EQ(boost::json::parse(r.body).at("review_id"), 1);

    // An unknown case number gives 404 with the number in the message.
    expectJson(check(999, reporter), 404,
               "{\"can_review\":false,\"is_reviewed\":false,\"message\":\"ไม่พบเคส 999\",\"success\":false}");
    // The refusal is also written to the service's standard output. The test waits for that output
    // and looks for the exact line.
    EXPECT_TRUE(containsLine(server().waitForStdout("CHECK REVIEW"), "❌ CHECK REVIEW ASSIGNMENT ERROR: ไม่พบเคส 999"));

    struct Case {
        const char* name;
        std::string query;
        Headers headers;
        long status;
        std::string message;
    };
    // A report_id of a single space counts as missing, while text or zero counts as invalid. A
    // user_id in the query that disagrees with the bearer token's user is refused with 401, like a
    // mismatched header.
    const Case cases[] = {
        {"no report_id", "", reporter.auth(), 400, "ไม่พบ report_id"},
        {"blank report_id", "report_id=%20", reporter.auth(), 400, "ไม่พบ report_id"},
        {"text report_id", "report_id=abc", reporter.auth(), 400, "report_id ไม่ถูกต้อง"},
        {"zero report_id", "report_id=0", reporter.auth(), 400, "report_id ไม่ถูกต้อง"},
        {"no acting user", "report_id=1", {}, 401, "ไม่พบ user_id"},
        {"acting user from the query",
         "report_id=1&user_id=" + std::to_string(other.userId),
         {"Authorization: Bearer " + reporter.token},
         401,
         "user_id ไม่ถูกต้อง"},
    };
    // Every refusal here has the plain failure shape with only its message differing, so
    // jsonFailure builds the expected reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectJson(http().get("/api/review/check?" + c.query, c.headers), c.status, jsonFailure(c.message));
    }
    // check accepts only GET, and a POST gets 405.
    expectJson(http().request("POST", "/api/review/check?report_id=1", reporter.auth()), 405,
               jsonFailure("Method not allowed"));
}

// All id errors on the fetch endpoint use the assignment_id message. A non-numeric assignment_id
// is refused even when a valid report_id accompanies it, and a negative report_id is refused too.
TEST_F(ReviewTest, FetchRefusesBadIdsAndUsers) {
    struct Case {
        const char* name;
        std::string query;
        Headers headers;
        long status;
        std::string message;
    };
    // The "no token" case sends only X-User-ID. A claimed user without a matching token is refused
    // with 401.
    const Case cases[] = {
        {"no id", "", reporter.auth(), 400, "assignment_id ไม่ถูกต้อง"},
        {"text id", "assignment_id=x&report_id=3", reporter.auth(), 400, "assignment_id ไม่ถูกต้อง"},
        {"negative report_id", "report_id=-3", reporter.auth(), 400, "assignment_id ไม่ถูกต้อง"},
        {"no acting user", "assignment_id=3", {}, 401, "ไม่พบ user_id"},
        {"no token", "assignment_id=3", {"X-User-ID: " + std::to_string(reporter.userId)}, 401, "user_id ไม่ถูกต้อง"},
    };
    // The cases share one request path and differ only in query and headers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectJson(http().get("/api/review/get?" + c.query, c.headers), c.status, jsonFailure(c.message));
    }
    // get accepts only GET, and a POST gets 405.
    expectJson(http().request("POST", "/api/review/get?assignment_id=3", reporter.auth()), 405,
               jsonFailure("Method not allowed"));
}

}  // namespace
}  // namespace apitest
