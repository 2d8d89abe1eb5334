// The case timeline reader: ordering of entries, the current entry and its default,
// the report kind, the assigned volunteer (contact details for the case's participants
// only), and its diagnostics on standard error.
#include <boost/json.hpp>

#include "harness.hpp"
#include "store/cases.hpp"

namespace apitest {
namespace {

// A bar of 38 equals signs frames each request's block of diagnostics on standard error; the tests
// match it as a whole line.
const std::string kBar(38, '=');

// The reader returns this entry as both current and the only history element when a case has no
// readable entry. The keys are in alphabetical order because the tests compare the reply text byte
// for byte.
const std::string kDefaultEntry =
    R"({"created_at":"","created_by":"system","description":"รอการรับเรื่อง","status":"pending"})";
// This is the volunteer object with empty strings and zero ids, returned when no volunteer is
// assigned or the assigned one cannot be read.
const std::string kNoVolunteer = R"({"full_name":"","phone":"","user_id":0,"volunteer_id":0})";

// Builds the JSON text of one timeline entry with keys in the reply's alphabetical order, so whole
// bodies can be compared as strings. The arguments are pasted in unescaped, so callers pass text
// without quotes or backslashes.
std::string entry(const std::string& createdAt, const std::string& by, const std::string& description,
                  const std::string& status) {
    return R"({"created_at":")" + createdAt + R"(","created_by":")" + by + R"(","description":")" + description +
           R"(","status":")" + status + "\"}";
}

class TrackingTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
    }
    // Writes a case_tracking row directly, not through the service, so a test can choose
    // status_order, is_current and created_at freely. A nullopt description is stored as NULL.
    void addEntry(std::int64_t reportId, const std::string& type, const std::string& status,
                  const std::optional<std::string>& description, int order, bool current, const std::string& by,
                  const std::string& createdAt) {
        database().exec(
            "INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order,"
            " is_current, created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {reportId, type, status, description, order, current, by, createdAt});
    }
    // Inserts a report owned by user 1 into the named table and returns its auto-increment id; a
    // nullopt volunteer is stored as NULL. The table name is concatenated into the SQL, so only
    // literal names are passed.
    std::int64_t addReport(const std::string& table, std::optional<std::int64_t> volunteerId) {
        return database()
            .exec("INSERT INTO " + table +
                      " (user_id, animal_type, status, assigned_volunteer_id) VALUES (1, 'dog', 'pending', ?)",
                  {volunteerId})
            .insertId;
    }
};

// Entries sort by status_order and then by writing order. Entries without a description are left
// out, the is_current row is the current entry, and only rows of the requested report_type belong
// to the case.
TEST_F(TrackingTest, ListsTimelineByStatusOrderThenWriting) {
    std::int64_t id = addReport("emergency_reports", std::nullopt);
    // Written in this order; "arriving" entered again after "arrived" keeps its position,
    // "accepted" shares position 1 with "pending" and comes after it by tracking_id.
    addEntry(id, "emergency", "pending", "รอการรับเรื่อง", 1, false, "user", "2024-03-01 08:00:00");
    addEntry(id, "emergency", "accepted", "รับเคสแล้ว", 1, false, "volunteer", "2024-03-01 08:05:00");
    addEntry(id, "emergency", "arriving", "กำลังเดินทาง", 2, false, "volunteer", "2024-03-01 08:10:00");
    addEntry(id, "emergency", "arrived", "ถึงจุดเกิดเหตุ", 3, false, "volunteer", "2024-03-01 08:20:00");
    addEntry(id, "emergency", "note", std::nullopt, 3, false, "volunteer", "2024-03-01 08:21:00");  // skipped
    addEntry(id, "emergency", "arriving", "กำลังเดินทาง", 2, true, "volunteer", "2024-03-01 08:30:00");
    // The deceased report with the same number is another case.
    addEntry(id, "deceased", "collected", "เก็บกู้ซากแล้ว", 4, true, "volunteer", "2024-03-02 09:00:00");

    const std::string ids = std::to_string(id);
    // The query uses the short parameter name type; ChecksParametersInOrder covers report_type as
    // its alternative.
    auto r = http().get("/api/tracking?report_id=" + ids + "&type=emergency");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // A stored DATETIME of "2024-03-01 08:30:00" comes back as "2024-03-01T08:30:00Z".
    const std::string current = entry("2024-03-01T08:30:00Z", "volunteer", "กำลังเดินทาง", "arriving");
    // Tracing the sort keys (order, write position): pending (1,1), accepted (1,2), arriving
    // (2,3), arriving (2,6), arrived (3,4). The note (3,5) is dropped for its NULL description, so
    // the current arriving entry appears fourth, between the first arriving and arrived.
    EXPECT_EQ(r.body, "{\"current\":" + current + ",\"history\":[" +
                          entry("2024-03-01T08:00:00Z", "user", "รอการรับเรื่อง", "pending") + "," +
                          entry("2024-03-01T08:05:00Z", "volunteer", "รับเคสแล้ว", "accepted") + "," +
                          entry("2024-03-01T08:10:00Z", "volunteer", "กำลังเดินทาง", "arriving") + "," + current + "," +
                          entry("2024-03-01T08:20:00Z", "volunteer", "ถึงจุดเกิดเหตุ", "arrived") +
                          "],\"report_id\":" + ids +
                          ",\"report_type\":\"emergency\",\"success\":true,\"volunteer\":" + kNoVolunteer + "}\n");

    // The deceased case with the same report number sees only its own single entry, which is also
    // its current entry.
    auto d = boost::json::parse(http().get("/api/tracking?report_id=" + ids + "&type=deceased").body);
    EXPECT_EQ(boost::json::serialize(d.at("history")),
              "[" + entry("2024-03-02T09:00:00Z", "volunteer", "เก็บกู้ซากแล้ว", "collected") + "]");
    EXPECT_EQ(d.at("current"), d.at("history").at(0));

    // Waiting for the tail of the second request's block means the first request's block, printed
    // earlier, is already in the captured text.
    std::string err =
        server().waitForStderr("report_type = deceased\n" + kBar +
                               "\nℹ️ ยังไม่มีอาสารับเคสนี้\n");
    // One request's block: the bar, the title, the path, both parameters, the bar again, then the
    // line saying no volunteer has taken the case.
    EXPECT_TRUE(hasLineRun(
        err, {kBar, "📍 GET CASE TRACKING", "PATH = /api/tracking", "report_id = " + ids, "report_type = emergency",
              kBar, "ℹ️ ยังไม่มีอาสารับเคสนี้"}))
        << err;
    // These diagnostics go to standard error only; nothing of them reaches standard output.
    EXPECT_EQ(server().stdoutText().find("GET CASE TRACKING"), std::string::npos);
}

using TrackingIntakeTest = ServiceTest;

// A report sent through the intake endpoint must already carry its first timeline entry, written
// by the service itself.
TEST_F(TrackingIntakeTest, FreshReportShowsItsFirstEntry) {
    Account alice = registerAndLogin(http(), {.username = "alice"});
    auto sent = http().multipart("/api/report/emergency",
                                 {{"user_id", std::to_string(alice.userId)},
                                  {"animal_type", "สุนัข"},
                                  {"injury_type", "ถูกรถชน"},
                                  {"severity_level", "high"},
                                  {"location_lat", "13.7563"},
                                  {"location_lng", "100.5018"}},
                                 {"Authorization: Bearer " + alice.token});
    ASSERT_EQ(sent.status, 200) << sent.body;
    // The tracking query uses the report_id that the intake reply returned.
    std::int64_t id = boost::json::parse(sent.body).at("report_id").as_int64();

    auto r = http().get("/api/tracking?report_id=" + std::to_string(id) + "&type=emergency");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("current").at("status").as_string(), "pending");
    EXPECT_EQ(v.at("current").at("description").as_string(), "รอการรับเรื่อง");
    EXPECT_EQ(v.at("current").at("created_by").as_string(), "user");
    // The server sets the creation time, so only its UTC suffix is checked.
    EXPECT_TRUE(v.at("current").at("created_at").as_string().ends_with("Z"));
    EXPECT_EQ(boost::json::serialize(v.at("history")), "[" + boost::json::serialize(v.at("current")) + "]");
    EXPECT_EQ(boost::json::serialize(v.at("volunteer")), kNoVolunteer);
}

// Both rows claim to be current; the later-written accepted entry is chosen, and both still appear
// in the history.
TEST_F(TrackingTest, NewestCurrentEntryWins) {
    addEntry(5, "emergency", "pending", "รอการรับเรื่อง", 1, true, "user", "2024-03-01 08:00:00");
    addEntry(5, "emergency", "accepted", "รับเคสแล้ว", 1, true, "volunteer", "2024-03-01 08:05:00");
    auto v = boost::json::parse(http().get("/api/tracking?report_id=5&type=emergency").body);
    EXPECT_EQ(v.at("current").at("status"), "accepted");
    EXPECT_EQ(v.at("history").as_array().size(), 2u);
}

// A report that does not exist and a report whose only entry lacks a description both fall back to
// the waiting default. The reply stays 200, not 404.
TEST_F(TrackingTest, CaseWithoutReadableEntriesShowsTheWaitingState) {
    // A report that does not exist, and one whose only entry lacks its description.
    addEntry(8, "deceased", "pending", std::nullopt, 1, true, "user", "2024-03-01 08:00:00");
    for (const char* query : {"report_id=999&type=emergency", "report_id=8&type=deceased"}) {
        SCOPED_TRACE(query);
        auto r = http().get(std::string("/api/tracking?") + query);
        ASSERT_EQ(r.status, 200) << r.body;
        auto v = boost::json::parse(r.body);
        EXPECT_EQ(boost::json::serialize(v.at("current")), kDefaultEntry);
        EXPECT_EQ(boost::json::serialize(v.at("history")), "[" + kDefaultEntry + "]");
        EXPECT_EQ(boost::json::serialize(v.at("volunteer")), kNoVolunteer);
    }
}

// Presence of report_id is checked first, then presence of the type, then validity of the id, then
// validity of the type. For example, "report_id=abc" alone reports the missing type, while
// "report_id=abc&type=sos" reports the bad id before the bad type.
TEST_F(TrackingTest, ChecksParametersInOrder) {
    struct Case {
        std::string query;
        long status;
        std::string result;  // report_type of the reply, or the error message
    };
    // The type is trimmed and lowercased, so "%20DECEASED%09" is accepted as deceased; report_id
    // is not trimmed, so "%201" is rejected. A non-empty type wins over report_type, and
    // report_type is used only when type is empty.
    const Case cases[] = {
        {"", 400, "Missing parameter: report_id"},
        {"type=emergency", 400, "Missing parameter: report_id"},
        {"report_id=abc", 400, "Missing parameter: report_type"},
        {"report_id=abc&type=sos", 400, "Invalid report_id"},
        {"report_id=0&type=emergency", 400, "Invalid report_id"},
        {"report_id=-2&type=emergency", 400, "Invalid report_id"},
        {"report_id=%201&type=emergency", 400, "Invalid report_id"},
        {"report_id=1&type=sos", 400, "Invalid report_type"},
        {"report_id=1&type=&report_type=sos", 400, "Invalid report_type"},
        {"report_id=1&type=Emergency", 200, "emergency"},
        {"report_id=1&type=%20DECEASED%09", 200, "deceased"},
        {"report_id=1&type=&report_type=deceased", 200, "deceased"},
        {"report_id=1&type=emergency&report_type=deceased", 200, "emergency"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = http().get("/api/tracking?" + c.query);
        // Refusals come back as plain text rather than JSON, which is why expectPlainError is used
        // for them.
        if (c.status != 200) {
            expectPlainError(r, c.status, c.result);
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(boost::json::parse(r.body).at("report_type").as_string(), c.result);
    }
    // Only GET is served; any other method gets 405 before the parameters are read.
    expectPlainError(http().request("POST", "/api/tracking?report_id=1&type=emergency"), 405, "Method not allowed");

    // The texts are printed as sent, before they are checked.
    std::string err = server().waitForStderr("report_type =  DECEASED\t\n" + kBar + "\n");
    // Both the rejected "abc"/"sos" request and the request whose type keeps its space and tab
    // still print their values and the closing bar.
    EXPECT_TRUE(hasLineRun(err, {"report_id = abc", "report_type = sos", kBar})) << err;
    EXPECT_TRUE(hasLineRun(err, {"report_id = 1", "report_type =  DECEASED\t", kBar})) << err;
}

// A failing query yields 500 with a plain-text message that wraps the MySQL error text.
TEST_F(TrackingTest, DatabaseFailureIsAServerError) {
    // A view without the table's columns in its place makes the query fail.
    database().exec("DROP TABLE case_tracking");
    // A view named case_tracking keeps the name in use, so the query reaches column lookup and
    // fails with error 1054 for a column the view lacks.
    database().exec("CREATE VIEW case_tracking AS SELECT 1 AS id");
    auto r = http().get("/api/tracking?report_id=1&type=emergency");
    EXPECT_EQ(r.status, 500);
    // Only the prefix is fixed, because the name of the first missing column follows it.
    EXPECT_TRUE(r.body.starts_with("Failed to get history: Error 1054 (42S22): Unknown column ")) << r.body;
}

TEST_F(TrackingTest, ShowsTheAssignedVolunteer) {
    // Adds a users row with a placeholder password hash; a nullopt full name or phone is stored as
    // NULL.
    auto addUser = [&](const std::string& name, const std::optional<std::string>& fullName,
                       const std::optional<std::string>& phone) {
        return database()
            .exec("INSERT INTO users (username, full_name, email, phone, password_hash) VALUES (?, ?, ?, ?, 'x')",
                  {name, fullName, name + "@example.com", phone})
            .insertId;
    };
    // Adds an approved basic volunteer row for a user id. The orphan below shows the row is
    // accepted even when that user does not exist.
    auto addVolunteer = [&](std::int64_t userId) {
        return database()
            .exec("INSERT INTO volunteers (user_id, tier_level, application_status) VALUES (?, 'basic', 'approved')",
                  {userId})
            .insertId;
    };
    // The full name keeps its angle brackets in the log. The reply is compared as parsed JSON, so
    // its escaping does not matter here.
    std::int64_t somchai = addUser("somchai", "สมชาย <อาสา>", "0899999999");
    std::int64_t anon = addUser("anon", std::nullopt, std::nullopt);
    // Masking counts characters, not bytes. "๐๘๑-๒๓๔" has 7 characters, giving 5 stars plus "๓๔";
    // "0899999999" has 10, giving 8 stars plus "99".
    std::int64_t thai = addUser("thai", "สมศรี", "๐๘๑-๒๓๔");
    std::int64_t withUser = addVolunteer(somchai);
    std::int64_t withoutNames = addVolunteer(anon);
    std::int64_t thaiDigits = addVolunteer(thai);
    std::int64_t orphan = addVolunteer(999999);  // no users row

    struct Case {
        const char* name;
        std::string table, type;
        std::optional<std::int64_t> volunteerId;
        std::string volunteer;           // JSON text of the volunteer object
        std::vector<std::string> lines;  // printed on standard error
    };
    const std::string vs = std::to_string(withUser), vn = std::to_string(withoutNames), vt = std::to_string(thaiDigits),
                      vo = std::to_string(orphan);
    // Read without a token: the name and volunteer id, never the phone number or user id; the
    // log shows only the number's last two characters.
    const Case cases[] = {
        {"emergency",
         "emergency_reports",
         "emergency",
         withUser,
         R"({"full_name":"สมชาย \u003cอาสา\u003e","phone":"","user_id":0,"volunteer_id":)" + vs + "}",
         {"✅ Volunteer info:", "  volunteer_id = " + vs, "  user_id = " + std::to_string(somchai),
          "  full_name = สมชาย <อาสา>", "  phone = ********99"}},
        {"deceased, names NULL",
         "deceased_reports",
         "deceased",
         withoutNames,
         R"({"full_name":"อาสาสมัคร","phone":"","user_id":0,"volunteer_id":)" + vn + "}",
         {"✅ Volunteer info:", "  volunteer_id = " + vn, "  user_id = " + std::to_string(anon),
          "  full_name = อาสาสมัคร", "  phone = "}},
        {"a number in Thai digits is masked by characters",
         "emergency_reports",
         "emergency",
         thaiDigits,
         R"({"full_name":"สมศรี","phone":"","user_id":0,"volunteer_id":)" + vt + "}",
         {"✅ Volunteer info:", "  volunteer_id = " + vt, "  user_id = " + std::to_string(thai), "  full_name = สมศรี",
          "  phone = *****๓๔"}},
        {"volunteer without a user row",
         "emergency_reports",
         "emergency",
         orphan,
         kNoVolunteer,
         {"⚠️ ไม่พบข้อมูลอาสา volunteer_id = " + vo,
          "  error = sql: no rows in result set"}},
        {"assigned id 0",
         "deceased_reports",
         "deceased",
         0,
         kNoVolunteer,
         {"ℹ️ ยังไม่มีอาสารับเคสนี้"}},
    };
    // Each case makes a fresh report in its own table, so one case never reads another case's
    // assignment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t reportId = addReport(c.table, c.volunteerId);
        // Records how much of standard error already exists, so only this request's lines are
        // searched; lines from earlier cases would otherwise satisfy the check.
        std::size_t logged = server().stderrText().size();
        auto r = http().get("/api/tracking?report_id=" + std::to_string(reportId) + "&type=" + c.type);
        ASSERT_EQ(r.status, 200) << r.body;
        // Parsed values are compared, so key order and escape forms in the reply text do not
        // affect the result.
        EXPECT_EQ(boost::json::parse(r.body).at("volunteer"), boost::json::parse(c.volunteer));
        std::string run;
        for (const auto& line : c.lines) run += line + "\n";
        // The wait is for the case's lines joined with newlines; the text before `logged` is then
        // cut off before hasLineRun checks the order.
        std::string err = server().waitForStderr(run).substr(logged);
        EXPECT_TRUE(hasLineRun(err, c.lines)) << err;
    }
}

// The phone number and user_id are shown only to the report's owner, the assigned volunteer and an
// administrator. Anyone else gets the same name and volunteer id with those two fields blanked.
TEST_F(TrackingTest, ContactDetailsForTheCasesParticipantsOnly) {
    Account reporter = registerAndLogin(http(), {.username = "reporter"});
    Account vol =
        registerAndLogin(http(), {.username = "vol", .fullName = "อาสา วี", .phone = "0899999999", .role = "volunteer"});
    Account outsider = registerAndLogin(http(), {.username = "outsider"});
    Account admin = createAdminAndLogin(database(), http(), "boss");
    std::int64_t volunteerId =
        database()
            .exec("INSERT INTO volunteers (user_id, tier_level, application_status) VALUES (?, 'basic', 'approved')",
                  {vol.userId})
            .insertId;
    // The reporter owns the report and the volunteer is assigned to it; these two links make them
    // participants.
    std::int64_t reportId = database()
                                .exec("INSERT INTO deceased_reports (user_id, assigned_volunteer_id) VALUES (?, ?)",
                                      {reporter.userId, volunteerId})
                                .insertId;
    const std::string full = R"({"full_name":"อาสา วี","phone":"0899999999","user_id":)" + std::to_string(vol.userId) +
                             R"(,"volunteer_id":)" + std::to_string(volunteerId) + "}";
    const std::string hidden =
        R"({"full_name":"อาสา วี","phone":"","user_id":0,"volunteer_id":)" + std::to_string(volunteerId) + "}";

    struct Case {
        const char* name;
        Headers headers;
        std::string volunteer;
    };
    const Case cases[] = {
        {"anonymous", {}, hidden},
        {"an unknown token", {"Authorization: Bearer " + std::string(64, 'a')}, hidden},
        {"an outsider", {"Authorization: Bearer " + outsider.token}, hidden},
        {"the reporter", {"Authorization: Bearer " + reporter.token}, full},
        {"the volunteer", {"Authorization: Bearer " + vol.token}, full},
        {"an administrator", {"Authorization: Bearer " + admin.token}, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http().get("/api/tracking?report_id=" + std::to_string(reportId) + "&type=deceased", c.headers);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(boost::json::serialize(boost::json::parse(r.body).at("volunteer")), c.volunteer);
    }
    // The log never shows the number, whoever asks.
    EXPECT_EQ(server().stderrText().find("0899999999"), std::string::npos);
}

}  // namespace
}  // namespace apitest
