// Emergency case work: the open cases of a volunteer's province, exclusive acceptance
// (also under a crowd of volunteers accepting at once), progress reports on a taken case,
// and the records each change writes or, on failure, leaves untouched.
#include <boost/json.hpp>

#include <map>

#include "harness.hpp"
#include "overlap.hpp"
#include "store/cases.hpp"

namespace apitest {
namespace {

// Drives the volunteer case routes end to end against a running service and its database. The
// fixture registers one reporter in SetUp and seeds volunteers and reports, either by direct SQL
// or through the intake route. Each test then calls the list, accept or update-status route and
// checks the reply. After every change, and after every refused request, caseRecords folds the
// report row, its assignments, its emergency timeline and the reporter's notifications into one
// string, so a single equality shows whether the writes happened together or not at all. The
// concurrency test uses overlapAt to make many clients reach the taking update while the report
// row is held.
const std::string kListPath = "/api/volunteer/cases";
const std::string kAcceptPath = "/api/volunteer/cases/accept";
const std::string kUpdatePath = "/api/volunteer/cases/update-status";
const std::string kChiangMai = "เชียงใหม่";

// Bodies are built by plain concatenation with no escaping, so acceptBody(7) gives
// {"report_id":7}; a status holding a quote would produce broken JSON.
std::string acceptBody(std::int64_t reportId) { return R"({"report_id":)" + std::to_string(reportId) + "}"; }
// For example, updateBody(3, "arrived") gives {"case_id":3,"status":"arrived"}; a padded status
// such as " arrived" passes through unchanged.
std::string updateBody(std::int64_t caseId, const std::string& status) {
    return R"({"case_id":)" + std::to_string(caseId) + R"(,"status":")" + status + "\"}";
}

// A volunteer account and its volunteers row.
struct Volunteer {
    Account account;
    // Holds the volunteers row's own id, which differs from account.userId; acceptance replies and
    // case_assignments carry this id, not the user id.
    std::int64_t volunteerId = 0;
    Headers auth() const { return account.auth(); }
};

// An emergency report inserted directly; NULLs where the optionals are empty.
struct ReportRow {
    // With these defaults a bare insertReport({}) is a pending, unassigned case in the default
    // volunteer's province, so it is both listable and acceptable.
    std::string province = kChiangMai;
    std::string severity = "high";
    // An empty optional is stored as NULL; the list test shows such a row is left out of the
    // listing.
    std::optional<std::string> description = "ขาหลังหัก";
    std::string status = "pending";
    // Empty means assigned_volunteer_id is NULL. Tests set status and volunteer together to model
    // a case that is already taken.
    std::optional<std::int64_t> volunteerId{};
    // Stored as given; the list reply returns it in ISO form, e.g. "2026-03-02T09:30:00Z".
    std::string createdAt = "2026-03-01 08:00:00";
};

class VolunteerCasesTest : public ServiceTest {
protected:
    // Returns before registering the reporter when the base setup skipped or failed, so no request
    // is sent to a service that is not there.
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // The reporter owns every report and receives the notifications that caseRecords counts.
        reporter = registerAndLogin(http(), {.username = "reporter"});
    }

    // The user is registered through the service and its volunteers row is inserted directly. One
    // flag, approved, sets both is_approved and application_status, so an unapproved volunteer is
    // 'pending' in both.
    Volunteer addVolunteer(const std::string& name, const std::string& area = kChiangMai, bool online = true,
                           bool approved = true) {
        Volunteer v{registerAndLogin(http(), {.username = name, .role = "volunteer"})};
        // The row's insertId becomes volunteerId; it stays 0 only if the insert yields no id.
        v.volunteerId = static_cast<std::int64_t>(
            database()
                .exec("INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online,"
                      " working_area, created_at) VALUES (?, 'basic', ?, ?, ?, ?, NOW())",
                      {v.account.userId, approved, approved ? "approved" : "pending", online, area})
                .insertId);
        return v;
    }

    // A report with its opening timeline entry, as the intake leaves it.
    std::int64_t insertReport(const ReportRow& row) {
        // case_code is 'SOS-T-' plus the per-test counter. The list test expects the code to end
        // in the report id, so it relies on ids and this counter advancing together.
        auto id = static_cast<std::int64_t>(
            database()
                .exec("INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type,"
                      " injury_description, severity_level, location_lat, location_lng, location_address, province,"
                      " image_url, status, assigned_volunteer_id, created_at)"
                      " VALUES (?, CONCAT('SOS-T-', ?), 'สุนัข', 'ถูกรถชน', ?, ?, 18.7883, 98.9853, 'ถนนนิมมาน', ?,"
                      " '/uploads/a.jpg', ?, ?, ?)",
                      {reporter.userId, ++reports_, row.description, row.severity, row.province, row.status,
                       row.volunteerId, row.createdAt})
                .insertId);
        // Mirrors the entry the intake writes: pending, order 1, current, created by the user.
        // Acceptance has an old current entry to retire, so caseRecords starts at 'pending:1'.
        database().exec(
            "INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order,"
            " is_current, created_by) VALUES (?, 'emergency', 'pending', 'รอการรับเรื่อง', 1, 1, 'user')",
            {id});
        return id;
    }

    // A report filed through the intake route; returns its id and case code.
    std::pair<std::int64_t, std::string> fileReport(const std::string& province = kChiangMai) {
        // Goes through the real intake route, so the case code is the one the service generates
        // rather than the 'SOS-T-' form.
        Response r = http().multipart("/api/report/emergency",
                                      {{"user_id", std::to_string(reporter.userId)},
                                       {"animal_type", "แมว"},
                                       {"injury_type", "ถูกรถชน"},
                                       {"location_lat", "18.79"},
                                       {"location_lng", "98.98"},
                                       {"province", province}},
                                      reporter.auth());
        EXPECT_EQ(r.status, 200) << r.body;
        // A failed intake yields id 0, which the callers' ASSERT_GT(id, 0) turns into a stopped
        // test instead of requests against a missing report.
        if (r.status != 200) return {0, ""};
        auto reply = boost::json::parse(r.body).as_object();
        return {reply.at("report_id").as_int64(), std::string(reply.at("case_code").as_string())};
    }

    // Everything the case changes write about a report, as one comparable text.
    std::string caseRecords(std::int64_t id) {
        // Format: status / assigned id or 'none' / assignment count / emergency timeline as
        // status:is_current in tracking order / reporter notifications for this report. After one
        // acceptance it reads "accepted / 5 / 1 / pending:0,accepted:1 / 1". Deceased entries with
        // the same report id are excluded. CONCAT_WS skips NULLs, so a report with no timeline
        // rows would drop that field entirely.
        return database().scalar(
            "SELECT CONCAT_WS(' / ', r.status, COALESCE(r.assigned_volunteer_id, 'none'),"
            " (SELECT COUNT(*) FROM case_assignments a WHERE a.report_id = r.report_id),"
            " (SELECT GROUP_CONCAT(CONCAT(t.status, ':', t.is_current) ORDER BY t.tracking_id) FROM case_tracking t"
            "  WHERE t.report_id = r.report_id AND t.report_type = 'emergency'),"
            " (SELECT COUNT(*) FROM notifications n WHERE n.reference_id = r.report_id AND n.user_id = ?))"
            " FROM emergency_reports r WHERE r.report_id = ?",
            {reporter.userId, id});
    }

    Account reporter;
    // Feeds the case codes; gtest builds a fresh fixture for each test, so numbering restarts at 1
    // in every test.
    int reports_ = 0;
};

// ---------------------------------------------------------------- the list

TEST_F(VolunteerCasesTest, ListShowsOpenCasesOfTheProvinceNewestFirst) {
    // Offline volunteers may list; the working area is trimmed, and so is the stored
    // province (of spaces, by the database).
    Volunteer v = addVolunteer("vol", "  " + kChiangMai + " ", /*online=*/false);
    // Owns the assigned rows below, so those are excluded for being taken rather than for their
    // province.
    Volunteer other = addVolunteer("other");
    // older and newer differ only in created_at (and newer's padding), so their order in the reply
    // shows newest-first sorting.
    std::int64_t older = insertReport({.province = kChiangMai, .createdAt = "2026-03-01 08:00:00"});
    std::int64_t newer =
        insertReport({.province = "  " + kChiangMai + " ", .severity = " Urgent ", .createdAt = "2026-03-02 09:30:00"});
    // Another province: not listed.
    insertReport({.province = "ลำพูน"});
    insertReport({.description = std::nullopt});  // unreadable row: skipped
    // Accepted and assigned: not listed.
    insertReport({.status = "accepted", .volunteerId = other.volunteerId});
    // Still pending but already assigned: also not listed, so a listed case needs both the pending
    // status and no volunteer.
    insertReport({.status = "pending", .volunteerId = other.volunteerId});
    // Completed and unassigned: not listed.
    insertReport({.status = "completed"});

    // Keys appear in alphabetical order, matching the service's serialisation byte for byte; every
    // listed case here reads "pending" and "high".
    auto caseText = [&](std::int64_t id, const std::string& province, const std::string& createdAt) {
        return R"({"animal_type":"สุนัข","case_code":"SOS-T-)" + std::to_string(id) + R"(","created_at":")" + createdAt +
               R"(","image_url":"/uploads/a.jpg","injury_description":"ขาหลังหัก","injury_type":"ถูกรถชน",)"
               R"("location_address":"ถนนนิมมาน","location_lat":18.7883,"location_lng":98.9853,"province":")" +
               province + R"(","report_id":)" + std::to_string(id) + R"(,"severity_level":"high","status":"pending"})";
    };
    // working_area comes back trimmed even though the volunteer's area was stored with spaces; the
    // reply ends in a newline.
    std::string expected = R"({"cases":[)" + caseText(newer, "  " + kChiangMai + " ", "2026-03-02T09:30:00Z") + "," +
                           caseText(older, kChiangMai, "2026-03-01T08:00:00Z") +
                           R"(],"count":2,"success":true,"user_id":)" + std::to_string(v.account.userId) +
                           R"(,"working_area":")" + kChiangMai + "\"}\n";

    Response r = http().get(kListPath, v.auth());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, expected);

    // The acting user may also come from the query, trimmed.
    Response byQuery = http().get(kListPath + "?user_id=%20" + std::to_string(v.account.userId),
                                  {"Authorization: Bearer " + v.account.token});
    EXPECT_EQ(byQuery.body, expected);

    // A volunteer with no cases in their province gets an empty list with count 0, not an error.
    Volunteer elsewhere = addVolunteer("elsewhere", "ภูเก็ต");
    EXPECT_EQ(http().get(kListPath, elsewhere.auth()).body, R"({"cases":[],"count":0,"success":true,"user_id":)" +
                                                                std::to_string(elsewhere.account.userId) +
                                                                R"(,"working_area":"ภูเก็ต"})" + "\n");
}

TEST_F(VolunteerCasesTest, ListNormalisesSeverity) {
    Volunteer v = addVolunteer("vol");
    // Matching is on the whole trimmed word, case-insensitive for Latin text: "ด่วน" gives high
    // but "ด่วนมาก" gives critical. Unrecognised words are trimmed and lower-cased ("  Unknown "
    // becomes "unknown"), and an empty severity stays empty.
    const std::map<std::string, std::string> levels = {
        {"low", "low"},
        {" Normal ", "low"},
        {"ต่ำ", "low"},
        {"ปกติ", "low"},
        {"MEDIUM", "medium"},
        {"moderate", "medium"},
        {"ปานกลาง", "medium"},
        {"high", "high"},
        {"Severe", "high"},
        {"urgent", "high"},
        {"สูง", "high"},
        {"ด่วน", "high"},
        {"รุนแรง", "high"},
        {"เร่งด่วน", "high"},
        {"critical", "critical"},
        {"\tEmergency", "critical"},
        {"วิกฤต", "critical"},
        {"ด่วนมาก", "critical"},
        {"เร่งด่วนมาก", "critical"},
        {"เล็กน้อย", "เล็กน้อย"},
        {"  Unknown ", "unknown"},
        {"", ""},
    };
    // Maps each new report id back to its stored severity, so the check works whatever order the
    // list returns.
    std::map<std::int64_t, std::string> stored;
    for (const auto& [input, level] : levels) stored[insertReport({.severity = input})] = input;

    Response r = http().get(kListPath, v.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    auto cases = boost::json::parse(r.body).as_object().at("cases").as_array();
    // All 22 rows are listed, so no severity value, the empty one included, keeps a case out of
    // the list.
    ASSERT_EQ(cases.size(), levels.size());
    for (const auto& c : cases) {
        const std::string& input = stored.at(c.at("report_id").as_int64());
        EXPECT_EQ(c.at("severity_level").as_string(), levels.at(input)) << "stored \"" << input << "\"";
    }
}

TEST_F(VolunteerCasesTest, ListFailures) {
    Account user = registerAndLogin(http(), {.username = "plain"});
    Account unapproved = addVolunteer("unapproved", kChiangMai, true, /*approved=*/false).account;
    Account gone = registerAndLogin(http(), {.username = "gone", .role = "volunteer"});
    // Deleting the user row leaves the token usable, so the request reaches the user lookup and
    // gets the 404.
    database().exec("DELETE FROM users WHERE user_id = ?", {gone.userId});
    // A missing acting user is answered with status 200 and success false here, whereas the accept
    // and update routes answer 401.
    const std::string noUser = R"({"message":"ไม่พบ User ID","success":false})"
                               "\n";

    Response none = http().get(kListPath);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(none.body, noUser);
    // A claim without the matching token is no acting user either.
    EXPECT_EQ(
        http()
            .get(kListPath, {"X-User-ID: " + std::to_string(unapproved.userId), "Authorization: Bearer " + user.token})
            .body,
        noUser);

    // Expected order of checks: the user exists, then has the volunteer role, then has an approved
    // volunteers row with an area.
    expectPlainError(http().get(kListPath, gone.auth()), 404, "ไม่พบข้อมูลผู้ใช้งาน");
    expectPlainError(http().get(kListPath, user.auth()), 403, "บัญชีนี้ไม่ใช่อาสาสมัคร");
    expectPlainError(http().get(kListPath, unapproved.auth()), 404, "ไม่พบข้อมูลพื้นที่ของอาสาสมัคร");
    // The 405 comes even for an account that GET refuses, so the method check does not wait for
    // the volunteer lookup.
    expectPlainError(http().json("POST", kListPath, "{}", unapproved.auth()), 405, "Method not allowed");
}

// ---------------------------------------------------------------- acceptance

TEST_F(VolunteerCasesTest, AcceptTakesThePendingCase) {
    // Leading spaces on the area and trailing spaces on the province show that both sides are
    // trimmed before they are compared.
    Volunteer v = addVolunteer("vol", " " + kChiangMai);
    auto [id, code] = fileReport(kChiangMai + "  ");
    ASSERT_GT(id, 0);

    Response r = http().json("POST", kAcceptPath, acceptBody(id), v.auth());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // volunteer_id in the reply is the volunteers row id, not the account's user id.
    EXPECT_EQ(r.body, R"({"case_code":")" + code + R"(","message":"รับเคสสำเร็จ","report_id":)" + std::to_string(id) +
                          R"(,"status":"accepted","success":true,"volunteer_id":)" + std::to_string(v.volunteerId) +
                          "}\n");

    EXPECT_EQ(database().scalar("SELECT CONCAT_WS('|', status, assigned_volunteer_id, updated_at IS NOT NULL)"
                                " FROM emergency_reports WHERE report_id = ?",
                                {id}),
              "accepted|" + std::to_string(v.volunteerId) + "|1");
    // Reads the whole case_assignments table, so exactly one assignment row exists after the
    // acceptance.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', report_id, volunteer_id, report_type, status,"
                                " accepted_at IS NOT NULL, updated_at IS NOT NULL)) FROM case_assignments"),
              std::to_string(id) + "|" + std::to_string(v.volunteerId) + "|emergency|accepted|1|1");
    // The intake's pending entry is kept but no longer current. The new accepted entry also has
    // order 1 and is created by 'volunteer'.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', status, status_description, status_order,"
                                " is_current, created_by) ORDER BY tracking_id SEPARATOR ' ; ')"
                                " FROM case_tracking WHERE report_id = ? AND report_type = 'emergency'",
                                {id}),
              "pending|รอการรับเรื่อง|1|0|user ; accepted|รับเคสแล้ว|1|1|volunteer");
    // Exactly one unread 'system' notification goes to the reporter, naming the case code and
    // pointing at the report.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', title, message, reference_id, is_read,"
                                " notification_type)) FROM notifications WHERE user_id = ?",
                                {reporter.userId}),
              "มีอาสาสมัครรับเคสแล้ว|เคส " + code + " มีอาสาสมัครรับงานแล้ว|" + std::to_string(id) + "|0|system");
}

TEST_F(VolunteerCasesTest, AcceptTakesCaseIdWhenReportIdIsNotPositive) {
    Volunteer v = addVolunteer("vol");
    std::int64_t id = insertReport({});
    // report_id 0 is not positive, so the route takes case_id instead.
    Response r = http().json("POST", kAcceptPath, R"({"report_id":0,"case_id":)" + std::to_string(id) + "}", v.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(caseRecords(id), "accepted / " + std::to_string(v.volunteerId) + " / 1 / pending:0,accepted:1 / 1");
}

TEST_F(VolunteerCasesTest, AcceptFailuresWriteNothing) {
    Volunteer v = addVolunteer("vol");
    Volunteer rival = addVolunteer("rival");
    Volunteer offline = addVolunteer("offline", kChiangMai, /*online=*/false);
    Volunteer unapproved = addVolunteer("unapproved", kChiangMai, true, /*approved=*/false);
    Volunteer latin = addVolunteer("latin", "Chiang Mai");
    Account user = registerAndLogin(http(), {.username = "plain"});

    std::int64_t open = insertReport({});
    std::int64_t lamphun = insertReport({.province = "ลำพูน"});
    std::int64_t lowerCase = insertReport({.province = "chiang mai"});  // listed for "Chiang Mai", not equal bytes
    std::int64_t closed = insertReport({.status = "completed"});
    std::int64_t taken = insertReport({.status = "accepted", .volunteerId = rival.volunteerId});

    struct Case {
        const char* name;
        std::string method;
        Headers headers;
        std::string body;
        long status;
        std::string message;
    };
    // The rows also fix the order of checks. An offline volunteer is refused before the broken
    // body is parsed. Unknown and already-assigned reports share one 409 message, while an
    // unassigned report in another status gets the shorter one. Province comparison is trimmed but
    // byte-exact, so "Chiang Mai" does not match "chiang mai".
    const Case cases[] = {
        {"wrong method", "GET", v.auth(), acceptBody(open), 405, "Method not allowed"},
        {"no acting user", "POST", {}, acceptBody(open), 401, "ไม่พบ User ID"},
        {"token of another user",
         "POST",
         {"X-User-ID: " + std::to_string(v.account.userId), "Authorization: Bearer " + rival.account.token},
         acceptBody(open),
         401,
         "ไม่พบ User ID"},
        {"not a volunteer", "POST", user.auth(), acceptBody(open), 403, "บัญชีนี้ไม่ใช่อาสาสมัคร"},
        {"not approved", "POST", unapproved.auth(), acceptBody(open), 404, "ไม่พบข้อมูลอาสาสมัคร"},
        {"offline, even with a bad body", "POST", offline.auth(), "{", 403, "กรุณาเปิดสถานะออนไลน์ก่อน"},
        {"malformed body", "POST", v.auth(), "{", 400, "ข้อมูลไม่ถูกต้อง"},
        {"id as text", "POST", v.auth(), R"({"report_id":"1"})", 400, "ข้อมูลไม่ถูกต้อง"},
        {"no id", "POST", v.auth(), "{}", 400, "ไม่พบ case_id"},
        {"negative ids", "POST", v.auth(), R"({"report_id":-1,"case_id":-2})", 400, "ไม่พบ case_id"},
        {"unknown report", "POST", v.auth(), acceptBody(9999), 409, "เคสนี้ถูกรับไปแล้ว หรือไม่พบเคส"},
        {"assigned report", "POST", v.auth(), acceptBody(taken), 409, "เคสนี้ถูกรับไปแล้ว หรือไม่พบเคส"},
        {"other province", "POST", v.auth(), acceptBody(lamphun), 403, "เคสนี้อยู่นอกพื้นที่"},
        {"province differs in letter case", "POST", latin.auth(), acceptBody(lowerCase), 403, "เคสนี้อยู่นอกพื้นที่"},
        {"unassigned but not pending", "POST", v.auth(), acceptBody(closed), 409, "เคสนี้ถูกรับไปแล้ว"},
    };
    for (const Case& c : cases) {
        // Names the failing row, since every row asserts through the same call.
        SCOPED_TRACE(c.name);
        expectJsonFailure(http().json(c.method, kAcceptPath, c.body, c.headers), c.status, c.message);
    }

    // Refused requests leave every report exactly as inserted: no assignment, no new timeline
    // entry, no notification.
    for (std::int64_t id : {open, lamphun, lowerCase})
        EXPECT_EQ(caseRecords(id), "pending / none / 0 / pending:1 / 0") << id;
    EXPECT_EQ(caseRecords(closed), "completed / none / 0 / pending:1 / 0");
    EXPECT_EQ(caseRecords(taken), "accepted / " + std::to_string(rival.volunteerId) + " / 0 / pending:1 / 0");
    // Counts the whole table, so no refusal sent a notification to anyone.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM notifications"), "0");
}

TEST_F(VolunteerCasesTest, FailedTimelineRollsBackButMissingNotificationsTableDoesNot) {
    Volunteer v = addVolunteer("vol");
    std::int64_t first = insertReport({});
    std::int64_t second = insertReport({});

    // The timeline refuses a kind of write (a missing table would be made again).
    auto refuseTimeline = [&](const std::string& event) {
        // A trigger is used instead of dropping case_tracking, because a dropped table would be
        // created again, as noted above.
        database().exec("CREATE TRIGGER refuse_timeline BEFORE " + event +
                        " ON case_tracking FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    };
    // Refusing UPDATE makes the step that retires the old current entry fail during acceptance.
    refuseTimeline("UPDATE");
    Response r = http().json("POST", kAcceptPath, acceptBody(first), v.auth());
    EXPECT_EQ(r.status, 500);
    // The 500 reply carries the database's own error text after the route's prefix.
    EXPECT_NE(r.body.find(R"("message":"อัปเดต tracking เก่าไม่สำเร็จ: Error 1644 (45000): refused")"), std::string::npos)
        << r.body;
    database().exec("DROP TRIGGER refuse_timeline");
    // The failed acceptance is rolled back entirely: the report is still pending, unassigned and
    // without an assignment.
    EXPECT_EQ(caseRecords(first), "pending / none / 0 / pending:1 / 0");

    // A notification that cannot be written (its table dropped behind the service's back) does
    // not undo the acceptance.
    database().exec("DROP TABLE notifications");
    EXPECT_EQ(http().json("POST", kAcceptPath, acceptBody(second), v.auth()).status, 200);
    // Recreates the dropped table so caseRecords' notification subquery works again; the table
    // comes back empty.
    database().ensureServiceTables();
    // Only the report row is checked, since the acceptance's notification could not be kept.
    EXPECT_EQ(database().scalar("SELECT CONCAT_WS(' / ', status, assigned_volunteer_id) FROM emergency_reports"
                                " WHERE report_id = ?",
                                {second}),
              "accepted / " + std::to_string(v.volunteerId));

    // A status change whose timeline entry cannot be written changes nothing either.
    refuseTimeline("INSERT");
    expectJsonFailure(http().json("POST", kUpdatePath, updateBody(second, "arriving"), v.auth()), 500,
                      "บันทึก tracking ไม่สำเร็จ");
    database().exec("DROP TRIGGER refuse_timeline");
    // Nothing moved: the timeline is unchanged, and the notification count is 0 because the
    // recreated table is empty.
    EXPECT_EQ(caseRecords(second), "accepted / " + std::to_string(v.volunteerId) + " / 1 / pending:0,accepted:1 / 0");
    // The assignment row also keeps 'accepted', so it changes only together with its timeline
    // entry.
    EXPECT_EQ(database().scalar("SELECT status FROM case_assignments WHERE report_id = ?", {second}), "accepted");
}

// Many volunteers accept the same cases at the same instant: each case goes to exactly
// one of them, with one assignment, one new current timeline entry and one notification.
// The test holds the report's row until every request has read the open case and waits at
// the taking update, so all of them meet the guard; each loser is told the case is taken.
TEST_F(VolunteerCasesTest, ConcurrentAcceptanceHasExactlyOneWinnerPerCase) {
    constexpr int kVolunteers = 20;
    // The server is started with a capacity taken from roomForOverlap(kVolunteers), sized for 20
    // overlapping requests.
    ASSERT_TRUE(startServer(roomForOverlap(kVolunteers)).ready());
    constexpr int kCases = 10;
    std::vector<Volunteer> volunteers;
    for (int i = 0; i < kVolunteers; ++i) volunteers.push_back(addVolunteer("racer" + std::to_string(i)));
    // Each volunteer gets a separate client, so the 20 requests can be in flight at the same time.
    std::vector<std::unique_ptr<Http>> clients;
    for (int i = 0; i < kVolunteers; ++i) clients.push_back(std::make_unique<Http>(server()));

    for (int round = 0; round < kCases; ++round) {
        auto [id, code] = fileReport();
        ASSERT_GT(id, 0);
        SCOPED_TRACE("case " + std::to_string(id));
        // Replies come back indexed by volunteer. The SELECT ... FOR UPDATE holds the report row,
        // and the update text is the point every request must reach before the row is released.
        std::vector<Response> replies =
            overlapAt(database(), "SELECT report_id FROM emergency_reports WHERE report_id = ? FOR UPDATE", {id},
                      "UPDATE emergency_reports SET assigned_volunteer_id", kVolunteers, [&, id = id](int i) {
                          return clients[i]->json("POST", kAcceptPath, acceptBody(id), volunteers[i].auth());
                      });

        int winner = -1;
        for (int i = 0; i < kVolunteers; ++i) {
            if (replies[i].status == 200) {
                EXPECT_EQ(winner, -1) << "second winner " << i;
                winner = i;
            } else {
                // Every loser gets the shorter 'taken' message with 409, not a server error.
                expectJsonFailure(replies[i], 409, "เคสนี้ถูกรับไปแล้ว");
            }
        }
        // Without a winner, winnerId below would index volunteers[-1], so the test stops here.
        ASSERT_NE(winner, -1);
        std::string winnerId = std::to_string(volunteers[winner].volunteerId);
        EXPECT_NE(replies[winner].body.find(R"("volunteer_id":)" + winnerId + "}"), std::string::npos);
        // One assignment, one retired pending entry, one current accepted entry and one
        // notification, whatever the number of racers.
        EXPECT_EQ(caseRecords(id), "accepted / " + winnerId + " / 1 / pending:0,accepted:1 / 1");
        EXPECT_EQ(database().scalar("SELECT volunteer_id FROM case_assignments WHERE report_id = ?", {id}), winnerId);
    }
}

// ---------------------------------------------------------------- progress

TEST_F(VolunteerCasesTest, AssignedVolunteerReportsProgressToCompletion) {
    Volunteer v = addVolunteer("vol");
    Volunteer rival = addVolunteer("rival");
    auto [id, code] = fileReport();
    ASSERT_EQ(http().json("POST", kAcceptPath, acceptBody(id), v.auth()).status, 200);
    // The deceased report with the same number is another case and keeps its current entry.
    database().exec(
        "INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current,"
        " created_by) VALUES (?, 'deceased', 'pending', 'รอการรับเรื่อง', 1, 1, 'user')",
        {id});
    // Progress does not need the volunteer to be online.
    database().exec("UPDATE volunteers SET is_online = 0 WHERE volunteer_id = ?", {v.volunteerId});

    // Someone else's case: refused, nothing written.
    expectJsonFailure(http().json("POST", kUpdatePath, updateBody(id, "completed"), rival.auth()), 403,
                      "ไม่พบเคสนี้ หรือคุณไม่ใช่ผู้รับผิดชอบ");
    EXPECT_EQ(caseRecords(id), "accepted / " + std::to_string(v.volunteerId) + " / 1 / pending:0,accepted:1 / 1");

    // Each step adds a current timeline entry and a reporter notification and updates the
    // assignment's status.
    for (std::string status : {"arriving", "arrived", "in_progress", "completed"}) {
        Response r = http().json("POST", kUpdatePath, updateBody(id, status), v.auth());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, R"({"message":"อัปเดตสถานะสำเร็จ","status":")" + status + R"(","success":true})" + "\n");
    }
    EXPECT_EQ(database().scalar("SELECT CONCAT_WS('|', status, updated_at IS NOT NULL) FROM case_assignments"
                                " WHERE report_id = ?",
                                {id}),
              "completed|1");

    // The public tracking route is read without auth headers, and its history comes back in
    // insertion order.
    Response timeline = http().get("/api/tracking?report_id=" + std::to_string(id) + "&type=emergency");
    ASSERT_EQ(timeline.status, 200) << timeline.body;
    auto reply = boost::json::parse(timeline.body).as_object();
    std::vector<std::string> statuses;
    for (const auto& e : reply.at("history").as_array()) statuses.emplace_back(e.at("status").as_string());
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"pending", "accepted", "arriving", "arrived", "in_progress", "completed"}));
    EXPECT_EQ(reply.at("current").at("status").as_string(), "completed");
    EXPECT_EQ(reply.at("current").at("description").as_string(), "ส่งต่อ/เสร็จสิ้น");
    // After four updates exactly one emergency entry is current: completed, order 5, created by
    // the volunteer.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', status, status_order, created_by) ORDER BY"
                                " tracking_id) FROM case_tracking WHERE report_id = ? AND report_type = 'emergency'"
                                " AND is_current = 1",
                                {id}),
              "completed|5|volunteer");
    EXPECT_EQ(database().scalar("SELECT is_current FROM case_tracking WHERE report_id = ? AND report_type = 'deceased'",
                                {id}),
              "1");

    // One notification per change, accept first and then four status updates, each naming the code
    // and the status description; '\\n' in the C++ literal becomes the SQL newline separator.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', title, message, reference_id) ORDER BY"
                                " notification_id SEPARATOR '\\n') FROM notifications WHERE user_id = ?",
                                {reporter.userId}),
              "มีอาสาสมัครรับเคสแล้ว|เคส " + code + " มีอาสาสมัครรับงานแล้ว|" + std::to_string(id) + "\nอัปเดตสถานะเคส|เคส " +
                  code + " : กำลังเดินทาง|" + std::to_string(id) + "\nอัปเดตสถานะเคส|เคส " + code + " : ถึงจุดเกิดเหตุ|" +
                  std::to_string(id) + "\nอัปเดตสถานะเคส|เคส " + code + " : กำลังช่วยเหลือสัตว์|" + std::to_string(id) +
                  "\nอัปเดตสถานะเคส|เคส " + code + " : ส่งต่อ/เสร็จสิ้น|" + std::to_string(id));

    // The same status again (no column changes within the second) is still a change of its own,
    // and a completed case can be set back.
    for (std::string status : {"completed", "completed", "arriving"})
        EXPECT_EQ(http().json("POST", kUpdatePath, updateBody(id, status), v.auth()).status, 200) << status;
    // Nine timeline entries with only the last current, and eight notifications: one for the
    // acceptance plus seven updates.
    EXPECT_EQ(caseRecords(id), "arriving / " + std::to_string(v.volunteerId) +
                                   " / 1 / pending:0,accepted:0,arriving:0,arrived:0,in_progress:0,completed:0,"
                                   "completed:0,completed:0,arriving:1 / 8");
}

TEST_F(VolunteerCasesTest, UpdateStatusFailures) {
    Volunteer v = addVolunteer("vol");
    Volunteer unapproved = addVolunteer("unapproved", kChiangMai, true, /*approved=*/false);
    Account user = registerAndLogin(http(), {.username = "plain"});
    // Inserted as already accepted but without a case_assignments row, so caseRecords shows 0
    // assignments below.
    std::int64_t id = insertReport({.status = "accepted", .volunteerId = v.volunteerId});

    struct Case {
        const char* name;
        std::string method;
        Headers headers;
        std::string body;
        long status;
        std::string message;
    };
    // Status must be one of the exact lowercase volunteer statuses, with no padding or capitals,
    // and 'pending' is refused. A missing case_id is answered like an unknown case with 403 rather
    // than 400, and a fractional id counts as malformed.
    const Case cases[] = {
        {"wrong method", "PUT", v.auth(), updateBody(id, "arrived"), 405, "Method not allowed"},
        {"no acting user", "POST", {}, updateBody(id, "arrived"), 401, "ไม่พบ User ID"},
        {"not a volunteer", "POST", user.auth(), updateBody(id, "arrived"), 403, "บัญชีนี้ไม่ใช่อาสาสมัคร"},
        {"not approved", "POST", unapproved.auth(), updateBody(id, "arrived"), 404, "ไม่พบข้อมูลอาสาสมัคร"},
        {"malformed body", "POST", v.auth(), "[1,", 400, "ข้อมูลไม่ถูกต้อง"},
        {"fractional id", "POST", v.auth(), R"({"case_id":1.5,"status":"arrived"})", 400, "ข้อมูลไม่ถูกต้อง"},
        {"capitalised status", "POST", v.auth(), updateBody(id, "Completed"), 400, "สถานะไม่ถูกต้อง"},
        {"unknown status", "POST", v.auth(), updateBody(id, "done"), 400, "สถานะไม่ถูกต้อง"},
        {"padded status", "POST", v.auth(), updateBody(id, " arrived"), 400, "สถานะไม่ถูกต้อง"},
        {"pending is not a volunteer status", "POST", v.auth(), updateBody(id, "pending"), 400, "สถานะไม่ถูกต้อง"},
        {"no case id", "POST", v.auth(), R"({"status":"arrived"})", 403, "ไม่พบเคสนี้ หรือคุณไม่ใช่ผู้รับผิดชอบ"},
        {"unknown case", "POST", v.auth(), updateBody(9999, "arrived"), 403, "ไม่พบเคสนี้ หรือคุณไม่ใช่ผู้รับผิดชอบ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectJsonFailure(http().json(c.method, kUpdatePath, c.body, c.headers), c.status, c.message);
    }
    // None of the refusals wrote anything: the report, its single pending entry and the empty
    // notification count are unchanged.
    EXPECT_EQ(caseRecords(id), "accepted / " + std::to_string(v.volunteerId) + " / 0 / pending:1 / 0");
}

}  // namespace
}  // namespace apitest
