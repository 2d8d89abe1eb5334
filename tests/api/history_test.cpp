// Report history: the reporter's own reports of either kind, and the volunteer's five
// latest finished emergency cases.
#include <boost/json.hpp>

#include "harness.hpp"

namespace apitest {
namespace {

using pawlert::sql::Param;

// Only the bearer header. The reports route takes its claimed user from the user_id query, and a
// request with reporter.auth() and no query is refused there, so the two header forms are not
// interchangeable.
Headers bearer(const Account& a) { return {"Authorization: Bearer " + a.token}; }

// ---------------------------------------------------------------- GET /api/reports

class UserReportsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Stops when the base set-up skipped or failed, so no account is registered against a
        // service that may not be running.
        if (IsSkipped() || HasFailure()) return;
        // Two accounts: the reporter whose reports are listed, and another user whose rows must
        // never appear in the reporter's list.
        reporter = registerAndLogin(http(), {.username = "reporter"});
        other = registerAndLogin(http(), {.username = "other"});
        // The reporter's id as decimal text, pasted into query strings as the claimed user_id.
        id = std::to_string(reporter.userId);
    }

    // Writes an emergency row directly, with fixed animal, injury, severity, address and image.
    // caseCode is a Param, so passing nullptr stores NULL. created is database datetime text, and
    // the reply shows it in UTC form, for example "2024-03-01 09:30:15" becomes
    // "2024-03-01T09:30:15Z".
    void addEmergency(std::int64_t userId, Param caseCode, const std::string& created, const std::string& status) {
        database().exec(
            "INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, severity_level,"
            " location_address, image_url, status, created_at) VALUES (?, ?, 'สุนัข', 'ขาหัก', 'high', 'ซอย 5',"
            " '/uploads/a.jpg', ?, ?)",
            {userId, caseCode, status, created});
    }
    // reportId is given explicitly because the reply's case code is built from it: report 42 is
    // listed as "DEC-42". image is a Param, so nullptr stores NULL. The status is always
    // 'assigned'.
    void addDeceased(std::int64_t reportId, std::int64_t userId, Param image, const std::string& created) {
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, animal_type, location_address, image_url, status,"
            " created_at) VALUES (?, ?, 'แมว', 'ถนนใหญ่', ?, 'assigned', ?)",
            {reportId, userId, image, created});
    }
    // Every call carries the reporter's bearer token, and the query follows a '?' that is sent
    // even when the query is empty.
    Response reports(const std::string& query) { return http().get("/api/reports?" + query, bearer(reporter)); }

    Account reporter, other;
    std::string id;
};

TEST_F(UserReportsTest, ListsOwnEmergencyReportsNewestFirst) {
    addEmergency(reporter.userId, "SOS-20240101-001", "2024-01-01 08:00:00", "pending");
    addEmergency(reporter.userId, "SOS-20240301-001", "2024-03-01 09:30:15", "completed");
    addEmergency(reporter.userId, nullptr, "2024-05-01 00:00:00", "pending");  // no code: left out
    // Another user's row, dated between the reporter's own rows, checks that the list is filtered
    // by owner and not only by date.
    addEmergency(other.userId, "SOS-20240201-001", "2024-02-01 00:00:00", "pending");

    auto r = reports("user_id=" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The no-cache headers come with the successful list, and also with a failed query, but not
    // with a refused claim.
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Expires"), "0");
    // Builds one expected object with its keys in alphabetical order. The severity_level column
    // appears under the key "severity", and report_id is an unquoted number.
    auto object = [](std::string code, std::string created, int reportId, std::string status) {
        return "{\"animal_type\":\"สุนัข\",\"case_code\":\"" + code + "\",\"created_at\":\"" + created +
               "\",\"image_url\":\"/uploads/a.jpg\",\"injury_type\":\"ขาหัก\",\"location_address\":\"ซอย 5\","
               "\"report_id\":" +
               std::to_string(reportId) + ",\"severity\":\"high\",\"status\":\"" + status + "\"}";
    };
    // Rows were inserted as ids 1 to 4. Id 2 (March) comes before id 1 (January), newest first. Id
    // 3 is newer but has no code, and id 4 belongs to the other user. The array ends with a
    // newline.
    EXPECT_EQ(r.body, "[" + object("SOS-20240301-001", "2024-03-01T09:30:15Z", 2, "completed") + "," +
                          object("SOS-20240101-001", "2024-01-01T08:00:00Z", 1, "pending") + "]\n");

    // Waits for the log line of the last listed report, so the whole log block of this request has
    // been written. It holds the search line with an empty type, a scan error for the row without
    // a code, and then one line per report in reply order.
    std::string out = server().waitForStdout("→ status = pending");
    EXPECT_TRUE(containsLine(out, "🔍 user_id=" + id + ", type=")) << out;
    EXPECT_NE(out.find("\n❌ SCAN emergency ERROR: "), std::string::npos) << out;
    EXPECT_NE(out.find("📋 found 2 reports\n   - SOS-20240301-001 → status = completed\n"
                       "   - SOS-20240101-001 → status = pending\n"),
              std::string::npos)
        << out;
}

TEST_F(UserReportsTest, OnlyExactlyDeceasedListsDeceasedReports) {
    addEmergency(reporter.userId, "SOS-20240101-001", "2024-01-01 08:00:00", "pending");
    addDeceased(42, reporter.userId, "/uploads/d.jpg", "2024-01-02 10:00:00");
    addDeceased(43, reporter.userId, nullptr, "2024-01-03 10:00:00");  // NULL image: left out

    // Deceased objects have no injury_type or severity keys. Row 43 is left out for its NULL
    // image, and its scan error is what the wait below looks for.
    auto r = reports("user_id=" + id + "&type=deceased");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              "[{\"animal_type\":\"แมว\",\"case_code\":\"DEC-42\",\"created_at\":\"2024-01-02T10:00:00Z\","
              "\"image_url\":\"/uploads/d.jpg\",\"location_address\":\"ถนนใหญ่\",\"report_id\":42,"
              "\"status\":\"assigned\"}]\n");
    std::string out = server().waitForStdout("❌ SCAN deceased ERROR: ");
    EXPECT_TRUE(containsLine(out, "🔍 user_id=" + id + ", type=deceased")) << out;

    // Any type other than exactly lowercase "deceased" gives the emergency list, including a
    // capitalised spelling, an unknown word and the empty value. Each of these returns the single
    // emergency row.
    for (const char* type : {"Deceased", "emergency", "sos", ""}) {
        SCOPED_TRACE(type);
        auto e = reports("user_id=" + id + "&type=" + type);
        ASSERT_EQ(e.status, 200) << e.body;
        auto list = boost::json::parse(e.body).as_array();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].at("case_code").as_string(), "SOS-20240101-001");
    }
}

// Each row left out for a NULL gets its own line, naming the NULL column of lowest position in
// the select list and that position.
TEST_F(UserReportsTest, EachRowLeftOutNamesItsFirstNullColumn) {
    struct Case {
        const char* type;
        // Pasted as-is into the UPDATE statement's SET clause.
        const char* nulls;  // the SET list that makes the row unreadable
        const char* line;
    };
    // Column indexes count from zero in the select list. When two columns are nulled, the line
    // names the earlier one: injury_type (3) before location_address in emergency rows, and
    // location_address (2) before image_url in deceased rows.
    const Case cases[] = {
        {"emergency", "case_code = NULL",
         "❌ SCAN emergency ERROR: sql: Scan error on column index 1, name \"case_code\": converting NULL to string"
         " is unsupported"},
        {"emergency", "location_address = NULL, injury_type = NULL",
         "❌ SCAN emergency ERROR: sql: Scan error on column index 3, name \"injury_type\": converting NULL to string"
         " is unsupported"},
        {"emergency", "image_url = NULL",
         "❌ SCAN emergency ERROR: sql: Scan error on column index 6, name \"image_url\": converting NULL to string"
         " is unsupported"},
        {"deceased", "image_url = NULL, location_address = NULL",
         "❌ SCAN deceased ERROR: sql: Scan error on column index 2, name \"location_address\": converting NULL to"
         " string is unsupported"},
        {"deceased", "animal_type = NULL",
         "❌ SCAN deceased ERROR: sql: Scan error on column index 1, name \"animal_type\": converting NULL to string"
         " is unsupported"},
    };
    // Numbers the rows. Emergency cases get codes ending 101 to 103, and the two deceased cases
    // get report ids 54 and 55. The code string is also built for deceased cases but is not used
    // there.
    int n = 0;
    for (const Case& c : cases) {
        std::string code = "SOS-20240101-10" + std::to_string(++n);
        if (std::string_view(c.type) == "deceased") {
            addDeceased(50 + n, reporter.userId, "/uploads/d.jpg", "2024-01-02 10:00:00");
            // The NULLs are applied after the insert, because the helpers only take NULL for the
            // case code or the image.
            database().exec(std::string("UPDATE deceased_reports SET ") + c.nulls + " WHERE report_id = ?", {50 + n});
        } else {
            addEmergency(reporter.userId, code, "2024-01-01 08:00:00", "pending");
            database().exec(std::string("UPDATE emergency_reports SET ") + c.nulls + " WHERE case_code = ?", {code});
        }
    }
    // The one readable row: the emergency list holds exactly one entry, and the deceased list
    // holds none, since both of its rows are unreadable.
    addEmergency(reporter.userId, "SOS-20240101-009", "2024-01-01 09:00:00", "pending");

    for (const char* type : {"emergency", "deceased"}) {
        SCOPED_TRACE(type);
        auto r = reports("user_id=" + id + "&type=" + type);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(boost::json::parse(r.body).as_array().size(), std::string_view(type) == "emergency" ? 1u : 0u);
    }
    // The deceased request is made last and logs "found 0 reports", so waiting for that line means
    // the error lines of both requests have been written.
    std::string out = server().waitForStdout("📋 found 0 reports");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nulls);
        EXPECT_TRUE(containsLine(out, c.line)) << out;
    }
}

TEST_F(UserReportsTest, NoReportsIsAnEmptyList) {
    // The other user has rows of both kinds. The reporter still gets an empty JSON array ("[]" and
    // a newline), never null, for the default and the deceased lists.
    addEmergency(other.userId, "SOS-20240201-001", "2024-02-01 00:00:00", "pending");
    addDeceased(7, other.userId, "/uploads/d.jpg", "2024-01-02 10:00:00");
    for (const char* type : {"", "deceased"}) {
        SCOPED_TRACE(type);
        auto r = reports("user_id=" + id + "&type=" + type);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "[]\n");
    }
}

TEST_F(UserReportsTest, RefusesAClaimThatIsNotTheTokensUser) {
    addEmergency(other.userId, "SOS-20240201-001", "2024-02-01 00:00:00", "pending");
    struct Case {
        const char* name;
        std::string query;
        Headers headers;
    };
    // Every refusal gets the same 400 and message, whatever the reason: a missing or empty id, a
    // mismatched user, or no token. user_id must be the exact decimal text of the token's user, so
    // "0" + id and "+" + id (sent as %2B) are refused even though they name the same number.
    const Case cases[] = {
        {"no user_id", "", bearer(reporter)},
        {"empty user_id", "user_id=", bearer(reporter)},
        {"header instead of query", "", reporter.auth()},
        {"another user's id", "user_id=" + std::to_string(other.userId), bearer(reporter)},
        {"leading zero", "user_id=0" + id, bearer(reporter)},
        {"plus sign", "user_id=%2B" + id, bearer(reporter)},
        {"no token", "user_id=" + id, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http().get("/api/reports?" + c.query, c.headers);
        expectPlainError(r, 400, "Missing user_id");
        // Refusals carry no cache headers, unlike successes and query failures.
        EXPECT_FALSE(r.hasHeader("Cache-Control"));
    }
    // The method is checked as well: a POST with a valid claim is answered 405.
    expectPlainError(http().request("POST", "/api/reports?user_id=" + id, bearer(reporter)), 405, "Method not allowed");
}

TEST_F(UserReportsTest, QueryFailureKeepsTheCacheHeaders) {
    // Renaming the table makes the deceased query fail with MySQL error 1146. The 500 body repeats
    // that error text, including this test database's name.
    database().exec("RENAME TABLE deceased_reports TO deceased_gone");
    auto r = reports("user_id=" + id + "&type=deceased");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to get reports: Error 1146 (42S02): Table '" + database().name() +
                          ".deceased_reports' doesn't exist\n");
    // The failure switches to a plain-text body but keeps the no-cache headers.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(r.header("Expires"), "0");
}

// ---------------------------------------------------------------- GET /api/volunteer/latest-task

class LatestTaskTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        volunteer = registerAndLogin(http(), {.username = "volunteer"});
        colleague = registerAndLogin(http(), {.username = "colleague"});
        id = std::to_string(volunteer.userId);
        // Approval is not needed to read one's own tasks.
        volunteerId = static_cast<std::int64_t>(
            database().exec("INSERT INTO volunteers (user_id) VALUES (?)", {volunteer.userId}).insertId);
        colleagueId = static_cast<std::int64_t>(
            database().exec("INSERT INTO volunteers (user_id) VALUES (?)", {colleague.userId}).insertId);
    }

    // An emergency report assigned to the volunteer; returns its report_id.
    std::int64_t addTask(std::int64_t volunteer, const std::string& assignmentStatus, const std::string& updated,
                         const std::string& animal = "สุนัข") {
        // The report belongs to user 1 and is always 'completed'. Its code is "SOS-T" plus a
        // counter, so the first call in a test gives SOS-T1.
        auto report = database().exec(
            "INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, location_address,"
            " image_url, status) VALUES (1, ?, ?, 'ขาหัก', 'ซอย 5', '/uploads/a.jpg', 'completed')",
            {"SOS-T" + std::to_string(++tasks), animal});
        auto reportId = static_cast<std::int64_t>(report.insertId);
        // accepted_at is fixed at 08:00 and created_at at 07:00. When accepted_at and updated_at
        // are NULL, the reply shows that 07:00 instead.
        database().exec(
            "INSERT INTO case_assignments (report_id, volunteer_id, report_type, accepted_at, status, created_at,"
            " updated_at) VALUES (?, ?, 'emergency', '2024-01-01 08:00:00', ?, '2024-01-01 07:00:00', ?)",
            {reportId, volunteer, assignmentStatus, updated});
        return reportId;
    }
    // Adds a timeline entry. Only an entry flagged current and of type emergency decides whether a
    // case is finished.
    void track(std::int64_t reportId, const std::string& type, const std::string& status, bool current) {
        database().exec("INSERT INTO case_tracking (report_id, report_type, status, is_current) VALUES (?, ?, ?, ?)",
                        {reportId, type, status, current});
    }
    Response latest(const Headers& headers, const std::string& query = "") {
        return http().get("/api/volunteer/latest-task" + query, headers);
    }
    // Tests give each task a distinct animal label, so the labels in reply order show which tasks
    // were listed and in what order.
    std::vector<std::string> listedAnimals(const Response& r) {
        std::vector<std::string> animals;
        boost::json::value reply = boost::json::parse(r.body);
        for (const auto& t : reply.at("tasks").as_array()) animals.emplace_back(t.at("animal_type").as_string());
        return animals;
    }

    Account volunteer, colleague;
    std::string id;
    std::int64_t volunteerId = 0, colleagueId = 0;
    int tasks = 0;  // numbers the case codes
};

TEST_F(LatestTaskTest, TaskObjectFallsBackForMissingValues) {
    std::int64_t full = addTask(volunteerId, "completed", "2024-02-01 12:00:00");
    std::int64_t bare = addTask(volunteerId, "completed", "2024-01-15 12:00:00");
    database().exec(
        "UPDATE emergency_reports SET case_code = NULL, animal_type = NULL, injury_type = NULL,"
        " location_address = NULL, image_url = NULL WHERE report_id = ?",
        {bare});
    // Nulls the assignment times, so both reply times fall back to the assignment's creation time.
    database().exec("UPDATE case_assignments SET accepted_at = NULL, updated_at = NULL WHERE report_id = ?", {bare});

    auto r = latest(volunteer.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // The full task is listed first. For the bare task, a NULL animal becomes "ไม่ระบุ", the other
    // NULL text fields become empty strings, and both times show 07:00. "location" repeats
    // location_address.
    EXPECT_EQ(r.body,
              "{\"count\":2,\"success\":true,\"tasks\":["
              "{\"accepted_at\":\"2024-01-01T08:00:00Z\",\"animal_type\":\"สุนัข\",\"case_code\":\"SOS-T1\","
              "\"image_url\":\"/uploads/a.jpg\",\"injury_type\":\"ขาหัก\",\"location\":\"ซอย 5\","
              "\"location_address\":\"ซอย 5\",\"report_id\":" +
                  std::to_string(full) +
                  ",\"status\":\"completed\",\"updated_at\":\"2024-02-01T12:00:00Z\"},"
                  "{\"accepted_at\":\"2024-01-01T07:00:00Z\",\"animal_type\":\"ไม่ระบุ\",\"case_code\":\"\","
                  "\"image_url\":\"\",\"injury_type\":\"\",\"location\":\"\",\"location_address\":\"\","
                  "\"report_id\":" +
                  std::to_string(bare) + ",\"status\":\"completed\",\"updated_at\":\"2024-01-01T07:00:00Z\"}]}\n");

    // The log block starts with a 40-character bar, then the user id, another bar, the volunteers
    // row id, and the count.
    const std::string bar(40, '=');
    std::string out = server().waitForStdout("latest tasks");
    EXPECT_NE(out.find(bar + "\n📋 GET VOLUNTEER LATEST TASK\nuser_id = " + id + "\n" + bar +
                       "\nvolunteer_id = " + std::to_string(volunteerId) + "\n📋 found 2 latest tasks\n"),
              std::string::npos)
        << out;
}

TEST_F(LatestTaskTest, ListsTheFiveMostRecentlyUpdated) {
    // Seven tasks updated on 1 to 7 March. The five newest by updated_at are listed, labels a7
    // down to a3, and a1 and a2 are dropped.
    for (int day = 1; day <= 7; ++day)
        addTask(volunteerId, "completed", "2024-03-0" + std::to_string(day) + " 10:00:00", "a" + std::to_string(day));
    auto r = latest(volunteer.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("count").as_int64(), 5);
    EXPECT_EQ(listedAnimals(r), (std::vector<std::string>{"a7", "a6", "a5", "a4", "a3"}));
}

TEST_F(LatestTaskTest, CurrentTimelineEntryDecidesWhetherACaseIsFinished) {
    // The assignment says 'accepted', but the current entry says completed, so the task is listed,
    // and its reply status is completed.
    std::int64_t trackedDone = addTask(volunteerId, "accepted", "2024-01-09 00:00:00", "tracked-done");
    track(trackedDone, "emergency", "completed", true);
    // The assignment says 'completed', but the current entry says arrived, so the task is left
    // out.
    std::int64_t trackedOpen = addTask(volunteerId, "completed", "2024-01-08 00:00:00", "tracked-open");
    track(trackedOpen, "emergency", "arrived", true);
    // With only a non-current entry, or only a current deceased entry, the assignment's
    // 'completed' decides, and both tasks are listed.
    std::int64_t oldEntry = addTask(volunteerId, "completed", "2024-01-07 00:00:00", "old-entry-only");
    track(oldEntry, "emergency", "arrived", false);
    std::int64_t deceasedEntry = addTask(volunteerId, "completed", "2024-01-06 00:00:00", "deceased-entry");
    track(deceasedEntry, "deceased", "arrived", true);
    addTask(volunteerId, "in_progress", "2024-01-05 00:00:00", "untracked-open");
    addTask(colleagueId, "completed", "2024-01-04 00:00:00", "colleague");
    // A finished body retrieval is not an emergency task.
    database().exec(
        "INSERT INTO deceased_reports (user_id, animal_type, status, assigned_volunteer_id) VALUES (1, 'dead', "
        "'completed', ?)",
        {volunteerId});

    auto r = latest(volunteer.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    // The listed tasks are in updated_at order: 9, 7 and 6 January. The in-progress task, the
    // colleague's task and the deceased report are absent.
    EXPECT_EQ(listedAnimals(r), (std::vector<std::string>{"tracked-done", "old-entry-only", "deceased-entry"}));
    EXPECT_EQ(boost::json::parse(r.body).at("tasks").as_array()[0].at("status").as_string(), "completed");

    auto none = latest(colleague.auth());
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(listedAnimals(none), std::vector<std::string>{"colleague"});
    // Without assignments, the reply is still a success, with count 0 and an empty array.
    database().exec("DELETE FROM case_assignments WHERE volunteer_id = ?", {colleagueId});
    EXPECT_EQ(latest(colleague.auth()).body, "{\"count\":0,\"success\":true,\"tasks\":[]}\n");
}

TEST_F(LatestTaskTest, ActingUserComesFromTheHeaderElseTheQuery) {
    addTask(volunteerId, "completed", "2024-01-01 00:00:00");
    const std::string token = "Authorization: Bearer " + volunteer.token;
    const std::string unauthorized = "{\"message\":\"ไม่พบ User ID\",\"success\":false}\n";
    struct Case {
        const char* name;
        Headers headers;
        std::string query;
        long status;
    };
    // The X-User-ID header is used when present, even if the query names the colleague. The query
    // is read only without the header and is not trimmed. Zero, non-numeric text, another user's
    // id and a missing token all give the same 401 JSON message.
    const Case cases[] = {
        {"header", {token, "X-User-ID: " + id}, "", 200},
        {"query when header absent", {token}, "?user_id=" + id, 200},
        {"header wins over query", {token, "X-User-ID: " + id}, "?user_id=" + std::to_string(colleague.userId), 200},
        {"query not trimmed", {token}, "?user_id=%20" + id, 401},
        {"zero", {token, "X-User-ID: 0"}, "", 401},
        {"not a number", {token, "X-User-ID: abc"}, "", 401},
        {"another user's id", {token, "X-User-ID: " + std::to_string(colleague.userId)}, "", 401},
        {"no token", {"X-User-ID: " + id}, "", 401},
        {"nothing", {token}, "", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = latest(c.headers, c.query);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        if (c.status == 401)
            EXPECT_EQ(r.body, unauthorized);
        else
            EXPECT_EQ(boost::json::parse(r.body).at("count").as_int64(), 1);
    }
    // Unlike the JSON replies above, the refused method gets a plain-text 405.
    expectPlainError(http().request("POST", "/api/volunteer/latest-task", volunteer.auth()), 405, "Method not allowed");
}

TEST_F(LatestTaskTest, UserWithoutVolunteerRecordIsNotFound) {
    // Removing the volunteers row turns the same valid request into a JSON 404.
    database().exec("DELETE FROM volunteers WHERE user_id = ?", {volunteer.userId});
    auto r = latest(volunteer.auth());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"message\":\"ไม่พบข้อมูลอาสาสมัคร\",\"success\":false}\n");
}

TEST_F(LatestTaskTest, QueryFailureIsReportedAsJson) {
    // A view without the table's columns in its place makes the query fail.
    database().exec("DROP TABLE case_tracking");
    // The view keeps the name but has only an id column, so the task query fails with MySQL error
    // 1054. The start of that error text is both the JSON message and the log line.
    database().exec("CREATE VIEW case_tracking AS SELECT 1 AS id");
    auto r = latest(volunteer.auth());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    const std::string prefix = "{\"message\":\"Error 1054 (42S22): Unknown column ";
    EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
    std::string out = server().waitForStdout("❌ QUERY latest task ERROR: Error 1054 (42S22): Unknown column ");
    EXPECT_NE(out.find("❌ QUERY latest task ERROR: Error 1054 (42S22): Unknown column "), std::string::npos) << out;
}

TEST_F(LatestTaskTest, AnswersOnAFreshInstallationBeforeAnyReport) {
    // The service creates its tables at start-up: no report has created case_tracking yet.
    auto r = latest(volunteer.auth());
    EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace apitest
