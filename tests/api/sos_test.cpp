// The SOS alert: the call is recorded with its position and the reply lists up to five
// approved, online volunteers to phone.
#include <boost/json.hpp>
#include <set>

#include "harness.hpp"

namespace apitest {
namespace {

// Fixture for SOS tests: it registers a caller who sends alerts and a second account used for id
// mismatches.
class SosTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Skip registration when the base setup skipped or failed.
        if (IsSkipped() || HasFailure()) return;
        caller = registerAndLogin(http(), {.username = "caller"});
        other = registerAndLogin(http(), {.username = "other"});
    }

    // A volunteer with its own user row; a null phone is stored as NULL. Returns volunteer_id.
    std::int64_t addVolunteer(const std::string& name, std::optional<std::string> phone, bool approved, bool online) {
        // Every volunteer gets its own user row with a placeholder password hash. An empty
        // optional binds as NULL for the phone.
        auto user = database().exec(
            "INSERT INTO users (username, full_name, email, phone, password_hash) VALUES (?, ?, ?, ?, 'x')",
            {name, name, name + "@example.com", phone});
        // The volunteer row is linked to the user row just inserted, through its insert id.
        auto vol = database().exec("INSERT INTO volunteers (user_id, is_approved, is_online) VALUES (?, ?, ?)",
                                   {user.insertId, approved, online});
        return static_cast<std::int64_t>(vol.insertId);
    }

    Response sos(const std::string& body) { return http().json("POST", "/api/sos", body, caller.auth()); }
    // std::to_string prints six decimal places, so the default position is sent as 13.756331 and
    // 100.501765.
    std::string body(double lat = 13.7563309, double lng = 100.5017651) {
        return "{\"user_id\":" + std::to_string(caller.userId) + ",\"latitude\":" + std::to_string(lat) +
               ",\"longitude\":" + std::to_string(lng) + "}";
    }
    std::string sosCallCount() { return database().scalar("SELECT COUNT(*) FROM sos_calls"); }

    Account caller, other;
};

// Five volunteers are added, but only one qualifies. The others are offline, unapproved, missing a
// phone, or missing a user row.
TEST_F(SosTest, RecordsTheCallAndListsOnlyApprovedOnlineVolunteers) {
    std::int64_t listed = addVolunteer("สมชาย", "0811111111", true, true);
    addVolunteer("offline", "0822222222", true, false);
    addVolunteer("unapproved", "0833333333", false, true);
    addVolunteer("nophone", std::nullopt, true, true);
    // An approved online volunteer whose user row is gone.
    database().exec("INSERT INTO volunteers (user_id, is_approved, is_online) VALUES (9999, 1, 1)");
    ASSERT_EQ(sosCallCount(), "0");

    // The body is written by hand because body() would cut the coordinates to six places and hide
    // the rounding to eight.
    auto r = http().json(
        "POST", "/api/sos",
        R"({"user_id":)" + std::to_string(caller.userId) + R"(,"latitude":13.123456789,"longitude":100.987654321})",
        caller.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The table was empty, so this first call gets sos_id 1. The only listed volunteer is the one
    // with an id, name and phone.
    EXPECT_EQ(r.body,
              "{\"message\":\"🚨 ส่ง SOS สำเร็จ!\",\"sos_id\":1,\"volunteers\":[{\"full_name\":\"สมชาย\","
              "\"phone\":\"0811111111\",\"volunteer_id\":" +
                  std::to_string(listed) + "}]}\n");

    // Position rounded to eight places; the call is the only row.
    EXPECT_EQ(database().scalar("SELECT CONCAT_WS(' ', user_id, gps_lat, gps_lng) FROM sos_calls WHERE sos_id = 1"),
              std::to_string(caller.userId) + " 13.12345679 100.98765432");
    // Checks the sos_calls column types in order. The decimal scales explain the rounding to eight
    // places.
    EXPECT_EQ(
        database().scalar("SELECT GROUP_CONCAT(COLUMN_TYPE ORDER BY ORDINAL_POSITION) FROM "
                          "information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'sos_calls'"),
        "int(11),int(11),decimal(10,8),decimal(11,8),timestamp");

    // Ids go up by one per call, so this second alert gets 2.
    auto second = sos(body());
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(boost::json::parse(second.body).at("sos_id").as_int64(), 2);
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM sos_calls"), "2");
    // Nothing else is created by an alert.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM emergency_reports"), "0");
}

// With no qualifying volunteer, the call is still recorded and volunteers is null.
TEST_F(SosTest, VolunteersIsNullWhenNoneQualifiesOrTheLookupFails) {
    addVolunteer("offline", "0822222222", true, false);
    auto r = sos(body());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"message\":\"🚨 ส่ง SOS สำเร็จ!\",\"sos_id\":1,\"volunteers\":null}\n");

    addVolunteer("online", "0811111111", true, true);
    // After the rename the volunteer lookup fails. The alert is still stored as sos_id 2, answers
    // 200, and lists no volunteers.
    database().exec("RENAME TABLE volunteers TO volunteers_gone");
    r = sos(body());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"message\":\"🚨 ส่ง SOS สำเร็จ!\",\"sos_id\":2,\"volunteers\":null}\n");
}

// Seven volunteers qualify but only five are listed. Which five is not fixed, so the test checks
// only that they are distinct and all qualifying.
TEST_F(SosTest, ListsAtMostFiveVolunteers) {
    std::set<std::int64_t> qualifying;
    for (int i = 0; i < 7; ++i)
        qualifying.insert(addVolunteer("v" + std::to_string(i), "080000000" + std::to_string(i), true, true));
    auto r = sos(body());
    ASSERT_EQ(r.status, 200) << r.body;
    auto list = boost::json::parse(r.body).at("volunteers").as_array();
    ASSERT_EQ(list.size(), 5u);
    std::set<std::int64_t> seen;
    for (const auto& v : list) seen.insert(v.at("volunteer_id").as_int64());
    EXPECT_EQ(seen.size(), 5u);
    for (auto id : seen) EXPECT_TRUE(qualifying.contains(id)) << id;
}

TEST_F(SosTest, RefusesBadRequestsWithoutRecording) {
    std::string id = std::to_string(caller.userId);
    struct Case {
        const char* name;
        std::string body;
        Headers headers;
        long status;
        std::string message;
    };
    // A user_id given as text or a latitude given as text fails with 400. A missing, zero,
    // negative or foreign id fails with 401, as does an X-User-ID header without a token.
    const Case cases[] = {
        {"empty body", "", caller.auth(), 400, "Invalid request body"},
        {"not JSON", "{\"user_id\":", caller.auth(), 400, "Invalid request body"},
        {"id as text", "{\"user_id\":\"" + id + "\"}", caller.auth(), 400, "Invalid request body"},
        {"latitude as text", "{\"user_id\":" + id + ",\"latitude\":\"13.7\"}", caller.auth(), 400,
         "Invalid request body"},
        {"no id", "{\"latitude\":13.7,\"longitude\":100.5}", caller.auth(), 401, "Unauthorized"},
        {"zero id", "{\"user_id\":0}", caller.auth(), 401, "Unauthorized"},
        {"negative id", "{\"user_id\":-" + id + "}", caller.auth(), 401, "Unauthorized"},
        {"another user's id", "{\"user_id\":" + std::to_string(other.userId) + "}", caller.auth(), 401, "Unauthorized"},
        {"no token", "{\"user_id\":" + id + "}", {"X-User-ID: " + id}, 401, "Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlainError(http().json("POST", "/api/sos", c.body, c.headers), c.status, c.message);
    }
    // GET on the SOS endpoint is refused with 405, and no case above records a call.
    expectPlainError(http().get("/api/sos", caller.auth()), 405, "Method not allowed");
    EXPECT_EQ(sosCallCount(), "0");
}

TEST_F(SosTest, PositionTheColumnCannotHoldIsAServerError) {
    // A latitude of 1000 does not fit decimal(10,8), whose largest value is 99.99999999. The
    // database's out-of-range error comes back behind the handler's Thai prefix, and no row is
    // kept.
    auto r = sos(body(1000, 100.5));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("ส่ง SOS ไม่สำเร็จ: Error 1264 (22003): Out of range value for column 'gps_lat'"))
        << r.body;
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM sos_calls"), "0");
}

}  // namespace
}  // namespace apitest
