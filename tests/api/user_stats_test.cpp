// The user's statistics: counts of the user's reports by state and kind, and the three
// latest reports of either kind.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "harness.hpp"

namespace apitest {
namespace {

// Forty equals signs, which must match the banner lines the server prints above and below the
// stats heading in its log.
const std::string kBar(40, '=');
// The exact body for every refused user id, trailing newline included, because the refusal cases
// compare the whole body byte for byte.
const std::string kUnknownUser = R"({"message":"ไม่พบ User ID","success":false})"
                                 "\n";
// The stats object with every count at zero and keys in the order the server writes them, since
// the empty-user test compares the full body text.
const std::string kZeroStats = R"({"breakdown":{"deceased":{"completed":0,"in_progress":0,"total":0},)"
                               R"("emergency":{"completed":0,"in_progress":0,"total":0}},)"
                               R"("completed":0,"in_progress":0,"total":0})";

// Called on every stats response, including the 401 refusals, so these headers must be set before
// the user id is checked.
void expectStatsHeaders(const Response& r) {
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
}

class UserStatsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Skips making accounts when the base setup was skipped or already failed, so no requests
        // are sent to a service that is not ready.
        if (IsSkipped() || HasFailure()) return;
        alice = registerAndLogin(http(), {.username = "alice"});
        bob = registerAndLogin(http(), {.username = "bob"});
    }
    // Inserts straight into emergency_reports, bypassing the API, and returns the new row id;
    // leaving caseCode unset is how the activities test reaches the case code that is built from
    // that id (SOS- followed by the id).
    std::int64_t emergency(std::int64_t userId, const std::string& status, const std::string& createdAt = "2024-01-01",
                           const std::optional<std::string>& caseCode = std::nullopt,
                           const std::optional<std::string>& animal = "สุนัข",
                           const std::optional<std::string>& injury = "ขาหัก") {
        return database()
            .exec(
                "INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, status, created_at)"
                " VALUES (?, ?, ?, ?, ?, ?)",
                {userId, caseCode, animal, injury, status, createdAt})
            .insertId;
    }
    // Status is optional so a row with a NULL status can be stored once the column allows it;
    // reportId is settable because the deceased case code is built from it, for example 7 becomes
    // BR-0007 and 12345 stays BR-12345.
    void deceased(std::int64_t userId, std::optional<std::string> status, const std::string& createdAt = "2024-01-01",
                  std::optional<std::int64_t> reportId = std::nullopt,
                  const std::optional<std::string>& animal = "แมว") {
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, animal_type, status, created_at) VALUES (?, ?, ?, ?, ?)",
            {reportId, userId, animal, status, createdAt});
    }
    // The user is chosen only through the account's auth headers; the refusal test covers the
    // other ways an id can arrive.
    Response stats(const Account& a) { return http().get("/api/user/stats", a.auth()); }
    Account alice, bob;
};

// Emergency: completed counts as completed, pending and in_progress count as in progress,
// cancelled only raises the total, giving 1/2/4; deceased: collected and completed give 2,
// assigned gives 1, unknown and NULL count only toward the total of 5, so the totals are 3/3/9 and
// bob's rows are left out.
TEST_F(UserStatsTest, CountsReportsByStatusGroup) {
    // Lets the NULL-status deceased row below be inserted; the default schema does not accept it.
    database().exec("ALTER TABLE deceased_reports MODIFY status VARCHAR(20) NULL");
    for (const char* s : {"completed", "pending", "in_progress", "cancelled"}) emergency(alice.userId, s);
    for (const char* s : {"collected", "completed", "assigned", "unknown"}) deceased(alice.userId, s);
    deceased(alice.userId, std::nullopt);
    emergency(bob.userId, "completed");
    deceased(bob.userId, "pending");

    auto r = stats(alice);
    ASSERT_EQ(r.status, 200) << r.body;
    expectStatsHeaders(r);
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(boost::json::serialize(v.at("stats")),
              R"({"breakdown":{"deceased":{"completed":2,"in_progress":1,"total":5},)"
              R"("emergency":{"completed":1,"in_progress":2,"total":4}},"completed":3,"in_progress":3,"total":9})");
    EXPECT_TRUE(v.at("success").as_bool());
    EXPECT_EQ(v.at("user_id").as_int64(), alice.userId);

    // Blocks until the activities line is logged, so the whole banner is in the captured output
    // before the line run is checked.
    std::string out = server().waitForStdout("📋 Activities:");
    const std::string id = std::to_string(alice.userId);
    // The activities count is 3 even though alice has nine reports, because the list is capped at
    // three.
    EXPECT_TRUE(hasLineRun(out, {kBar, "📊 GET USER STATS + ACTIVITIES", "user_id = " + id, kBar,
                                 "📊 Emergency: total=4 completed=1 in_progress=2",
                                 "📊 Deceased:  total=5 completed=2 in_progress=1", "📋 Activities: 3 รายการ"}))
        << out;
}

// bob's report on 2024-03-01 is the newest overall but belongs to another user, so alice's three
// latest are 02-04, 02-03 and 02-02, and the 2024-01-01 row falls fourth and is dropped.
TEST_F(UserStatsTest, ListsTheThreeLatestReportsOfBothKinds) {
    std::int64_t noCode =
        emergency(alice.userId, "accepted", "2024-02-03 10:00:00", std::nullopt, std::nullopt, std::nullopt);
    // A NULL animal is shown with the fallback animal text; report_id 7 becomes the padded code
    // BR-0007.
    deceased(alice.userId, "collected", "2024-02-02 09:00:00", 7, std::nullopt);
    deceased(alice.userId, "pending", "2024-02-04 08:00:00", 12345);
    emergency(alice.userId, "pending", "2024-01-01");  // fourth newest
    emergency(bob.userId, "pending", "2024-03-01");

    auto r = stats(alice);
    ASSERT_EQ(r.status, 200) << r.body;
    // Doubled braces are literal braces for fmt, and {0} is the id of the emergency row stored
    // without a code, which appears as both its id and SOS-id; an emergency with no injury gets
    // the fallback title, and dates come back as ISO time with a Z suffix.
    EXPECT_EQ(boost::json::serialize(boost::json::parse(r.body).at("activities")),
              fmt::format(R"([{{"animal_type":"แมว","case_code":"BR-12345","created_at":"2024-02-04T08:00:00Z",)"
                          R"("id":12345,"report_type":"deceased","status":"pending","title":"ซากสัตว์"}},)"
                          R"({{"animal_type":"สัตว์","case_code":"SOS-{0}","created_at":"2024-02-03T10:00:00Z",)"
                          R"("id":{0},"report_type":"emergency","status":"accepted","title":"เหตุฉุกเฉิน"}},)"
                          R"({{"animal_type":"สัตว์","case_code":"BR-0007","created_at":"2024-02-02T09:00:00Z",)"
                          R"("id":7,"report_type":"deceased","status":"collected","title":"ซากสัตว์"}}])",
                          noCode));

    // Three newer emergency reports fill the whole list, newest first, with their stored codes.
    for (int day = 5; day <= 7; ++day)
        emergency(alice.userId, "pending", fmt::format("2024-02-0{} 00:00:00", day),
                  fmt::format("SOS-2024020{}-0001", day));
    // Rows for days 5, 6 and 7 are newer than every earlier report, so they push all three earlier
    // activities out of the list.
    auto v = boost::json::parse(stats(alice).body).at("activities").as_array();
    ASSERT_EQ(v.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Index i holds day 7 minus i, for example i=0 is day 7, because the newest report comes
        // first.
        EXPECT_EQ(v[i].at("case_code").as_string(), fmt::format("SOS-2024020{}-0001", 7 - i));
        // An emergency title is taken from its injury_type, here the helper's default injury.
        EXPECT_EQ(v[i].at("title").as_string(), "ขาหัก");
        EXPECT_EQ(v[i].at("animal_type").as_string(), "สุนัข");
    }
}

// bob has a report but alice has none, and the same zero body comes back for GET, POST and DELETE,
// so the route does not restrict the method.
TEST_F(UserStatsTest, UserWithoutReportsGetsZeros) {
    emergency(bob.userId, "pending");
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        auto r = http().request(method, "/api/user/stats", alice.auth());
        ASSERT_EQ(r.status, 200) << r.body;
        expectStatsHeaders(r);
        EXPECT_EQ(r.body, R"({"activities":[],"stats":)" + kZeroStats + R"(,"success":true,"user_id":)" +
                              std::to_string(alice.userId) + "}\n");
    }
}

// Dropping deceased_reports still gives a 200: the emergency counts survive, deceased counts fall
// back to zero, and the activities list comes back empty because its query reads both tables.
TEST_F(UserStatsTest, DatabaseErrorsLeaveZerosAndNoActivities) {
    emergency(alice.userId, "completed");
    database().exec("DROP TABLE deceased_reports");
    auto r = stats(alice);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(boost::json::serialize(v.at("stats").at("breakdown")),
              R"({"deceased":{"completed":0,"in_progress":0,"total":0},)"
              R"("emergency":{"completed":1,"in_progress":0,"total":1}})");
    EXPECT_EQ(boost::json::serialize(v.at("activities")), "[]");
    std::string out = server().waitForStdout("📋 Activities:");
    // The error text includes the schema name, so it is taken from the test database rather than
    // written as a literal.
    EXPECT_TRUE(hasLineRun(out, {"❌ Activities query error: Error 1146 (42S02): Table '" + database().name() +
                                     ".deceased_reports' doesn't exist",
                                 "📋 Activities: 0 รายการ"}))
        << out;
}

// A report without its date is left out of the activities, with a line for each.
TEST_F(UserStatsTest, ActivitiesWithoutADateAreLeftOutAndLogged) {
    // Lets created_at hold NULL so that dateless rows can be stored.
    database().exec("ALTER TABLE emergency_reports MODIFY created_at DATETIME NULL");
    emergency(alice.userId, "pending", "2024-02-01");
    for (int i = 0; i < 2; ++i)
        database().exec("INSERT INTO emergency_reports (user_id, status, created_at) VALUES (?, 'pending', NULL)",
                        {alice.userId});

    auto r = stats(alice);
    ASSERT_EQ(r.status, 200) << r.body;
    auto activities = boost::json::parse(r.body).at("activities").as_array();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].at("created_at").as_string(), "2024-02-01T00:00:00Z");
    std::string out = server().waitForStdout("📋 Activities:");
    // Index 5 is created_at in the activities select; each of the two NULL rows logs one scan
    // error and is skipped, which leaves a count of 1.
    const std::string scan =
        R"(❌ Scan activity error: sql: Scan error on column index 5, name "created_at": converting NULL is unsupported)";
    EXPECT_TRUE(hasLineRun(out, {scan, scan, "📋 Activities: 1 รายการ"})) << out;
}

TEST_F(UserStatsTest, RefusesAnUnusableUserId) {
    const std::string id = std::to_string(alice.userId);
    // Written as a raw header because each case passes its own header list in place of auth().
    const std::string token = "Authorization: Bearer " + alice.token;
    struct Case {
        const char* name;
        std::string query;
        Headers headers;
        bool ok;
    };
    // Trace of the rules: X-User-ID is read first and the query is used only when the header is
    // missing; the id must be a positive integer with no surrounding spaces, must belong to the
    // token's user, and a token is required, and every refusal gives 401 with the same body.
    const Case cases[] = {
        {"header", "", {token, "X-User-ID: " + id}, true},
        {"query when header absent", "?user_id=" + id, {token}, true},
        {"header wins over query", "?user_id=" + std::to_string(bob.userId), {token, "X-User-ID: " + id}, true},
        {"neither", "", {token}, false},
        {"not a number", "", {token, "X-User-ID: abc"}, false},
        {"zero", "", {token, "X-User-ID: 0"}, false},
        {"negative", "?user_id=-" + id, {token}, false},
        {"query not trimmed", "?user_id=%20" + id, {token}, false},
        {"another user's id", "", {token, "X-User-ID: " + std::to_string(bob.userId)}, false},
        {"no token", "", {"X-User-ID: " + id}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http().get("/api/user/stats" + c.query, c.headers);
        expectStatsHeaders(r);
        if (c.ok) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(boost::json::parse(r.body).at("user_id").as_int64(), alice.userId);
        } else {
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, kUnknownUser);
        }
    }
    // bob's id shows up only as a query value that the header overrides or as a refused header, so
    // it must never reach the stats banner.
    EXPECT_EQ(server().stdoutText().find("user_id = " + std::to_string(bob.userId)), std::string::npos);
}

}  // namespace
}  // namespace apitest
