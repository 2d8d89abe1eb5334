// Notifications: the addressee's newest fifty, and marking one of one's own read.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "harness.hpp"
#include "store/cases.hpp"

namespace apitest {
namespace {

// The JSON reply, with its trailing newline, for a body that parses but has no numeric
// notification_id. The refusal cases compare bodies against it and pick the expected Content-Type
// by whether a case's reply equals it.
const std::string kBadId = R"({"message":"notification_id ไม่ถูกต้อง","success":false})"
                           "\n";

// Two registered, logged-in accounts per test. The helpers write rows straight into the
// notifications table and call the list and mark routes as a chosen account, so each test sets
// exactly the rows it then reads back.
class NotificationsTest : public ServiceTest {
protected:
    // The base setup runs first. When it skipped or failed there is no usable service, so the
    // return leaves both accounts unregistered.
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        alice = registerAndLogin(http(), {.username = "alice"});
        bob = registerAndLogin(http(), {.username = "bob"});
    }
    // Inserts the row directly rather than through the service, always with reference_id 42 and a
    // message built from a fixed Thai prefix and the title. Returns insertId, the new
    // notification_id, which the tests splice into their expected bodies.
    std::int64_t notify(std::int64_t userId, const std::string& title, const std::string& createdAt,
                        const std::string& type = "system", bool read = false) {
        return database()
            .exec(
                "INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id,"
                " created_at) VALUES (?, ?, ?, ?, ?, 42, ?)",
                {userId, title, "ข้อความ " + title, read, type, createdAt})
            .insertId;
    }
    // The acting user is claimed by the user_id query parameter and proved by the bearer token
    // alone.
    Response list(const Account& a) {
        return http().get("/api/notifications?user_id=" + std::to_string(a.userId),
                          {"Authorization: Bearer " + a.token});
    }
    // Marks as the account (X-User-ID with its token).
    Response mark(const Account& a, const std::string& body) {
        // The body goes out exactly as given, so the cases can send malformed JSON or trailing
        // text.
        return http().json("POST", "/api/notifications/read", body, a.auth());
    }
    // scalar returns the column as text, so the tests compare against "1" for read and "0" for
    // unread.
    std::string isRead(std::int64_t id) {
        return database().scalar("SELECT is_read FROM notifications WHERE notification_id = ?", {id});
    }
    Account alice, bob;
};

TEST_F(NotificationsTest, ListsTheAddresseesNewestFirst) {
    std::int64_t older = notify(alice.userId, "รับเคสแล้ว", "2024-05-01 10:00:00");
    std::int64_t newer = notify(alice.userId, "✅ <อนุมัติ>", "2024-05-02 11:30:00", "fundraising", true);
    notify(bob.userId, "bob's", "2024-05-03 00:00:00");

    auto r = list(alice);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Doubled braces are literal braces for fmt; the two {} take newer and then older, matching
    // the newest-first order.
    EXPECT_EQ(r.body, fmt::format(R"([{{"created_at":"2024-05-02T11:30:00Z","is_read":true,)"
                                  R"("message":"ข้อความ ✅ \u003cอนุมัติ\u003e","notification_id":{},)"
                                  R"("title":"✅ \u003cอนุมัติ\u003e","type":"fundraising"}},)"
                                  R"({{"created_at":"2024-05-01T10:00:00Z","is_read":false,)"
                                  R"("message":"ข้อความ รับเคสแล้ว","notification_id":{},)"
                                  R"("title":"รับเคสแล้ว","type":"system"}}])"
                                  "\n",
                                  newer, older));
}

// A deceased report filed by one account notifies an approved volunteer whose volunteers row is
// inserted directly. The title's text is not fixed here; only its presence, the type and the six
// members are.
TEST_F(NotificationsTest, ApprovedVolunteerSeesANewReport) {
    Account vol = registerAndLogin(http(), {.username = "vol", .role = "volunteer"});
    database().exec(
        "INSERT INTO volunteers (user_id, tier_level, is_approved, application_status)"
        " VALUES (?, 'basic', TRUE, 'approved')",
        {vol.userId});
    auto sent =
        http().multipart("/api/report/deceased", {{"user_id", std::to_string(alice.userId)}, {"animal_type", "แมว"}},
                         {"Authorization: Bearer " + alice.token});
    ASSERT_EQ(sent.status, 200) << sent.body;

    // Exactly one notification, so the report notified the volunteer once.
    auto v = boost::json::parse(list(vol).body).as_array();
    ASSERT_EQ(v.size(), 1u);
    const auto& n = v[0].as_object();
    EXPECT_EQ(n.size(), 6u);  // no reference_id or user_id
    EXPECT_FALSE(n.at("is_read").as_bool());
    EXPECT_EQ(n.at("type").as_string(), "system");
    EXPECT_FALSE(n.at("title").as_string().empty());

    // The id comes from the list reply itself, so a round trip of list, mark and list again proves
    // the two routes agree on ids.
    ASSERT_EQ(mark(vol, "{\"notification_id\":" + std::to_string(n.at("notification_id").as_int64()) + "}").status,
              200);
    EXPECT_TRUE(boost::json::parse(list(vol).body).at(0).at("is_read").as_bool());
    // The reporter gets nothing for their own report, and an empty list is the JSON literal null
    // rather than [].
    EXPECT_EQ(list(alice).body, "null\n");
}

// The table is not empty, only empty for this addressee, so null is not just the result of an
// empty table.
TEST_F(NotificationsTest, NoNotificationsIsNull) {
    notify(bob.userId, "bob's", "2024-05-03 00:00:00");
    auto r = list(alice);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "null\n");
}

// Rows n0 to n50 are one minute apart, at 00:00 to 00:50. The fifty newest are n50 down to n1, so
// n0, the oldest, is the one left out, and the reply is ordered newest first.
TEST_F(NotificationsTest, ListsAtMostTheFiftyNewest) {
    for (int i = 0; i < 51; ++i)
        notify(alice.userId, "n" + std::to_string(i), fmt::format("2024-01-01 00:{:02}:00", i));
    auto v = boost::json::parse(list(alice).body).as_array();
    ASSERT_EQ(v.size(), 50u);
    EXPECT_EQ(v.front().at("title").as_string(), "n50");
    EXPECT_EQ(v.back().at("title").as_string(), "n1");
}

// With is_read set to NULL, title and message still come through, but is_read and the columns
// after it in the insert (type, created_at) come back as zero values: false, an empty string and
// 0001-01-01T00:00:00Z.
TEST_F(NotificationsTest, ARowIsReadUpToItsFirstNull) {
    std::int64_t id = notify(alice.userId, "t", "2024-05-01 10:00:00");
    database().exec("UPDATE notifications SET is_read = NULL WHERE notification_id = ?", {id});
    auto r = list(alice);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fmt::format(R"([{{"created_at":"0001-01-01T00:00:00Z","is_read":false,"message":"ข้อความ t",)"
                                  R"("notification_id":{},"title":"t","type":""}}])"
                                  "\n",
                                  id));
}

// An absent or empty user_id is a 400. A value that is not a plain positive number, including a
// leading space (%20) or zero, another account's id, or a missing token is a 401. For this route
// the X-User-ID header does not stand in for the query.
TEST_F(NotificationsTest, ListChecksTheActingUser) {
    const std::string id = std::to_string(alice.userId);
    const Headers token = {"Authorization: Bearer " + alice.token};
    struct Case {
        const char* name;
        std::string query;
        Headers headers;
        long status;
        std::string message;
    };
    const Case cases[] = {
        {"absent", "", token, 400, "Missing user_id"},
        {"empty", "?user_id=", token, 400, "Missing user_id"},
        {"not a number", "?user_id=abc", token, 401, "Unauthorized"},
        {"not trimmed", "?user_id=%20" + id, token, 401, "Unauthorized"},
        {"zero", "?user_id=0", token, 401, "Unauthorized"},
        {"another user", "?user_id=" + std::to_string(bob.userId), token, 401, "Unauthorized"},
        {"no token", "?user_id=" + id, {}, 401, "Unauthorized"},
        {"header instead of query", "", alice.auth(), 400, "Missing user_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlainError(http().get("/api/notifications" + c.query, c.headers), c.status, c.message);
    }
    // The method is refused even with a valid claim and token.
    expectPlainError(http().request("POST", "/api/notifications?user_id=" + id, token), 405, "Method not allowed");
}

TEST_F(NotificationsTest, MarksTheTruncatedId) {
    std::int64_t a = notify(alice.userId, "a", "2024-05-01 10:00:00");
    std::int64_t b = notify(alice.userId, "b", "2024-05-01 10:00:01");
    struct Case {
        std::string body;
        std::string marked;  // ids read afterwards
    };
    const Case cases[] = {
        {fmt::format(R"({{"notification_id":{}.9}})", a), std::to_string(a)},
        {fmt::format(R"({{"notification_id":{}}})", b), std::to_string(b)},
        {fmt::format(R"({{"notification_id":{}e0,"other":"x"}} and more)", b), std::to_string(b)},
        {fmt::format(R"({{"notification_id":-{}.5}})", b), ""},
        {R"({"notification_id":0.5})", ""},
        {R"({"notification_id":999999})", ""},
        {R"({"notification_id":1e300})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Every row is unread again before each case, so the GROUP_CONCAT list shows only that
        // case's effect, and COALESCE turns no rows into "".
        database().exec("UPDATE notifications SET is_read = FALSE");
        auto r = mark(alice, c.body);
        // Every case, including those that mark nothing, gets the same 200 reply, so the reply
        // does not tell whether a row matched.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, "{\"message\":\"✅ อ่านแล้ว\"}\n");
        EXPECT_EQ(
            database().scalar("SELECT COALESCE(GROUP_CONCAT(notification_id), '') FROM notifications WHERE is_read"),
            c.marked);
    }
    // Marking a notification that is already read succeeds again and keeps it read.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(mark(alice, fmt::format(R"({{"notification_id":{}}})", a)).status, 200);
    // Marking twice more left the row read, as "1".
    EXPECT_EQ(isRead(a), "1");
}

TEST_F(NotificationsTest, MarkingIsForTheAddresseeOnly) {
    std::int64_t own = notify(alice.userId, "a", "2024-05-01 10:00:00");
    std::int64_t bobs = notify(bob.userId, "b", "2024-05-01 10:00:00");
    const std::string body = fmt::format(R"({{"notification_id":{}}})", bobs);
    const std::string aliceId = std::to_string(alice.userId);

    // Without the addressee's claim and token: 401 before the body is read, nothing marked.
    struct Refusal {
        const char* name;
        Headers headers;
        std::string body;
    };
    // Each refusal is a 401 even when the body is not JSON ("["), which shows authentication is
    // checked before the body is parsed. A claim needs the matching token, and a token needs a
    // numeric claim of its own user.
    const Refusal refusals[] = {
        {"no token", {"X-User-ID: " + aliceId}, body},
        {"no token, body not JSON", {}, "["},
        {"an unknown token", {"X-User-ID: " + aliceId, "Authorization: Bearer " + std::string(64, 'a')}, body},
        {"the token alone", {"Authorization: Bearer " + alice.token}, body},
        {"another user's claim",
         {"X-User-ID: " + std::to_string(bob.userId), "Authorization: Bearer " + alice.token},
         body},
        {"a claim that is not a number", {"X-User-ID: x" + aliceId, "Authorization: Bearer " + alice.token}, body},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        expectPlainError(http().json("POST", "/api/notifications/read", r.body, r.headers), 401, "Unauthorized");
    }

    // Another user's notification: the same reply as for one's own, and nothing changes.
    auto probe = mark(alice, body);
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body, "{\"message\":\"✅ อ่านแล้ว\"}\n");
    EXPECT_EQ(isRead(bobs), "0");

    // The claim may come from the query, as the list takes it.
    auto own1 = http().json("POST", "/api/notifications/read?user_id=" + aliceId,
                            fmt::format(R"({{"notification_id":{}}})", own), {"Authorization: Bearer " + alice.token});
    EXPECT_EQ(own1.status, 200) << own1.body;
    EXPECT_EQ(isRead(own), "1");
    EXPECT_EQ(isRead(bobs), "0");
    // The owner marking the same row succeeds, so the earlier refusal was about the addressee and
    // not about the row.
    EXPECT_EQ(mark(bob, body).status, 200);
    EXPECT_EQ(isRead(bobs), "1");
}

// A body that is a JSON object or null but lacks a numeric notification_id gets kBadId as JSON.
// This includes a duplicate member whose later value is a string, and a member name in another
// letter case. A top-level array, number or string, an empty body or a truncated object gets
// "Invalid JSON" as plain text.
TEST_F(NotificationsTest, MarkRefusesAnIdThatIsNotANumber) {
    std::int64_t id = notify(alice.userId, "a", "2024-05-01 10:00:00");
    const std::string ids = std::to_string(id);
    struct Case {
        std::string body;
        long status;
        std::string reply;
    };
    const Case cases[] = {
        {"{\"notification_id\":\"" + ids + "\"}", 400, kBadId},
        {R"({"notification_id":null})", 400, kBadId},
        {R"({"notification_id":true})", 400, kBadId},
        {"{\"notification_id\":[" + ids + "]}", 400, kBadId},
        {R"({"notification_id":{"id":1}})", 400, kBadId},
        {"{\"notification_id\":" + ids + ",\"notification_id\":\"" + ids + "\"}", 400, kBadId},
        {R"({"id":1})", 400, kBadId},
        // Member names are exact: another letter case is another member.
        {"{\"Notification_ID\":" + ids + "}", 400, kBadId},
        {"{}", 400, kBadId},
        {"null", 400, kBadId},
        {"[" + ids + "]", 400, "Invalid JSON\n"},
        {ids, 400, "Invalid JSON\n"},
        {"\"x\"", 400, "Invalid JSON\n"},
        {"", 400, "Invalid JSON\n"},
        {"{\"notification_id\":" + ids, 400, "Invalid JSON\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = mark(alice, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        // The expected Content-Type follows from which of the two replies the case expects.
        EXPECT_EQ(r.header("Content-Type"),
                  c.reply == kBadId ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    }
    // No refused body touched the row.
    EXPECT_EQ(isRead(id), "0");
    // Sent without any credentials, the GET still gets 405 rather than 401, so the method is
    // checked before authentication.
    expectPlainError(http().get("/api/notifications/read"), 405, "Method not allowed");
}

// The view keeps the name but has only an id column. Listing and marking both fail at the
// database, and each route answers 500 in plain text with its own prefix, followed by the server's
// error number and SQLSTATE.
TEST_F(NotificationsTest, DatabaseFailureIsAServerError) {
    // A view without the table's columns in its place makes both statements fail.
    database().exec("DROP TABLE notifications");
    database().exec("CREATE VIEW notifications AS SELECT 1 AS id");
    // Both requests are sent while the initializer list is built, before any of the checks in the
    // loop body run.
    for (const auto& [reply, prefix] :
         {std::pair{list(alice), "Failed to get notifications: Error 1054 (42S22): "},
          std::pair{mark(alice, R"({"notification_id":1})"), "Failed to mark as read: Error 1288 (HY000): "}}) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(reply.body.starts_with(prefix)) << reply.body;
    }
}

// After the table is dropped, a list request answers null instead of an error, and afterwards the
// table exists again with utf8mb4_unicode_ci collation.
TEST_F(NotificationsTest, DroppedTableIsCreatedAgain) {
    database().exec("DROP TABLE notifications");
    EXPECT_EQ(list(alice).body, "null\n");
    EXPECT_EQ(database().scalar("SELECT TABLE_COLLATION FROM information_schema.TABLES"
                                " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'notifications'"),
              "utf8mb4_unicode_ci");
}

}  // namespace
}  // namespace apitest
