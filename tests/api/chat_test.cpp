// Case conversations: sending (between the case's participants only), reading one
// conversation (private to its participants), the list of conversations, marking read, and
// the reporter of a case (for its participants).
#include <fmt/format.h>

#include <functional>

#include "harness.hpp"

namespace apitest {
namespace {

// A request that is refused with a JSON failure.
struct Refusal {
    // Label passed to SCOPED_TRACE, so a failed expectation names the case that produced it.
    const char* name;
    // Held as a callable so each request is made inside the checking loop, after its trace is set,
    // rather than when the table is built.
    std::function<Response()> call;
    // Expected HTTP status of the refusal.
    long status;
    // Expected failure text, compared by expectJsonFailure against the JSON reply.
    std::string message;
};

// Fixture with four registered accounts, two of them volunteers, one outsider (dave), one
// administrator, and one report of each kind. The reports tie the accounts to cases in two
// different ways: a column on the report, and a separate assignment row.
class ChatTest : public ServiceTest {
protected:
    // The base SetUp runs first because it supplies http() and database(); every account and row
    // below depends on them.
    void SetUp() override {
        ServiceTest::SetUp();
        // Nothing after this would work on a skipped or failed base setup, so the fixture stops
        // here rather than adding errors on top.
        if (IsSkipped() || HasFailure()) return;
        alice = registerAndLogin(http(), {.username = "alice", .fullName = "อลิซ"});
        vol = registerAndLogin(http(), {.username = "vol", .fullName = "อาสา วี", .role = "volunteer"});
        carol = registerAndLogin(http(), {.username = "carol", .fullName = "แคโรล"});
        vol2 = registerAndLogin(http(), {.username = "vol2", .fullName = "อาสา สอง", .role = "volunteer"});
        dave = registerAndLogin(http(), {.username = "dave", .fullName = "เดฟ"});
        // The administrator is written through the database and then logged in, not registered
        // like the other accounts.
        admin = createAdminAndLogin(database(), http(), "boss");
        // Emergency report 1 is alice's, taken by vol; deceased report 1 is carol's, with vol2
        // on it through an assignment row only. dave takes part in nothing.
        std::int64_t volId = volunteerOf(vol), vol2Id = volunteerOf(vol2);
        // assigned_volunteer_id takes the volunteers row id from volunteerOf, not vol's user id,
        // so the service must map the volunteer record back to its user.
        emergency = database()
                        .exec(
                            "INSERT INTO emergency_reports (user_id, location_lat, location_lng, location_address,"
                            " assigned_volunteer_id) VALUES (?, 13.7563, 100.5018, 'ถนนพระราม 4', ?)",
                            {alice.userId, volId})
                        .insertId;
        // The deceased report names no volunteer in its own row; vol2 is linked to it only through
        // the case_assignments insert that follows.
        deceased = database().exec("INSERT INTO deceased_reports (user_id) VALUES (?)", {carol.userId}).insertId;
        // The accepted assignment row is the only thing that makes vol2 a participant of carol's
        // report.
        database().exec(
            "INSERT INTO case_assignments (report_id, volunteer_id, report_type, status) VALUES (?, ?, 'deceased',"
            " 'accepted')",
            {deceased, vol2Id});
    }

    // An approved volunteer record for the account.
    std::int64_t volunteerOf(const Account& a) {
        // Returns the volunteers row id, which differs from the account's user id; SetUp stores
        // this id on the reports.
        return database()
            .exec("INSERT INTO volunteers (user_id, tier_level, application_status) VALUES (?, 'basic', 'approved')",
                  {a.userId})
            .insertId;
    }

    // Posts the JSON body with the sender's own auth headers, so the server identifies the sender
    // from them.
    Response send(const Account& from, const std::string& body) {
        return http().json("POST", "/api/chat/send", body, from.auth());
    }
    // The query is appended as given, so callers must percent-encode it themselves, as
    // ConversationRefusals does with %20.
    Response messages(const Account& reader, const std::string& query) {
        return http().get("/api/chat/messages?" + query, reader.auth());
    }
    // Sends only the Authorization line and no X-User-ID line, so the reporter route must identify
    // the reader from the token alone.
    static Headers bearer(const Account& a) { return {"Authorization: Bearer " + a.token}; }
    Response summary(const Account& reader) { return http().get("/api/chat/summary", reader.auth()); }
    // Sends only the bearer line. MarkReadRefusals shows that a body without receiver_id is then
    // refused with 401.
    Response markRead(const Account& a, const std::string& body) {
        return http().json("POST", "/api/chat/read", body, {"Authorization: Bearer " + a.token});
    }
    // A message stored with a chosen time (a state the routes make only by waiting).
    std::int64_t message(std::int64_t report, const std::string& kind, std::int64_t from, std::int64_t to,
                         const std::string& text, const std::string& at, bool read = false) {
        // Writes straight to the table so created_at can be chosen. sender_role is always 'user',
        // even for volunteers, which is why vol's messages later read back with role "user".
        return database()
            .exec(
                "INSERT INTO chat_messages (report_id, report_type, sender_id, sender_role, receiver_id, message,"
                " is_read, created_at) VALUES (?, ?, ?, 'user', ?, ?, ?, ?)",
                {report, kind, from, to, text, read, at})
            .insertId;
    }
    // Joins the columns with '|' in the same order as Case::stored in
    // SendStoresTheMessageForItsReceiver; is_read comes back as 0 or 1.
    std::string row(std::int64_t id) {
        return database().scalar(
            "SELECT CONCAT_WS('|', report_id, report_type, sender_id, sender_role, receiver_id, message, is_read)"
            " FROM chat_messages WHERE message_id = ?",
            {id});
    }
    // GROUP_CONCAT over no rows gives NULL, so COALESCE turns "nothing unread" into "". Otherwise
    // the result is the ascending ids, e.g. "3,5".
    std::string unreadOf(const Account& a) {
        return database().scalar(
            "SELECT COALESCE(GROUP_CONCAT(message_id ORDER BY message_id), '') FROM chat_messages"
            " WHERE receiver_id = ? AND is_read = FALSE",
            {a.userId});
    }

    // Filled by SetUp; each test gets fresh accounts.
    Account alice, vol, carol, vol2, dave, admin;
    // Report ids, 0 until SetUp inserts the rows.
    std::int64_t emergency = 0, deceased = 0;
};

// ---------------------------------------------------------------- sending

TEST_F(ChatTest, SendStoresTheMessageForItsReceiver) {
    struct Case {
        const char* name;
        const Account* from;
        std::string body;
        std::string stored;  // report_id|report_type|sender|role|receiver|message|is_read
    };
    // The report and user ids as text, ready to splice into JSON bodies and the expected rows.
    const std::string e = std::to_string(emergency), d = std::to_string(deceased);
    const std::string a = std::to_string(alice.userId), v = std::to_string(vol.userId),
                      c = std::to_string(carol.userId), v2 = std::to_string(vol2.userId),
                      b = std::to_string(admin.userId);
    // A volunteer or admin who names no receiver writes to the reporter, and a missing or empty
    // report_type means emergency. The first message is stored trimmed of the spaces and newline
    // around it.
    const Case cases[] = {
        {"assigned volunteer to the emergency report's reporter", &vol,
         R"({"report_id":)" + e + R"(,"message":"  กำลังไป \n"})",
         e + "|emergency|" + v + "|volunteer|" + a + "|กำลังไป|0"},
        {"volunteer of an assignment row to the deceased report's reporter", &vol2,
         R"({"report_id":)" + d + R"(,"report_type":"deceased","message":"รับแล้ว"})",
         d + "|deceased|" + v2 + "|volunteer|" + c + "|รับแล้ว|0"},
        {"reporter to the named volunteer", &alice,
         R"({"report_id":)" + e + R"(,"report_type":"","receiver_id":)" + v + R"(,"message":"ขอบคุณ"})",
         e + "|emergency|" + a + "|user|" + v + "|ขอบคุณ|0"},
        {"reporter to the volunteer of an assignment row", &carol,
         R"({"report_id":)" + d + R"(,"report_type":"deceased","receiver_id":)" + v2 + R"(,"message":"ขอบคุณค่ะ"})",
         d + "|deceased|" + c + "|user|" + v2 + "|ขอบคุณค่ะ|0"},
        {"administrator to the reporter", &admin, R"({"report_id":)" + e + R"(,"message":"ติดตามเคส"})",
         e + "|emergency|" + b + "|admin|" + a + "|ติดตามเคส|0"},
        {"volunteer to an administrator", &vol2,
         R"({"report_id":)" + d + R"(,"report_type":"deceased","receiver_id":)" + b + R"(,"message":"รายงาน"})",
         d + "|deceased|" + v2 + "|volunteer|" + b + "|รายงาน|0"},
        // Any other kind is an emergency report's conversation, and is stored as sent.
        {"any kind is kept", &alice,
         R"({"report_id":)" + e + R"(,"report_type":"sos","receiver_id":)" + v + R"(,"message":"x"})",
         e + "|sos|" + a + "|user|" + v + "|x|0"},
    };
    // All cases share one fixture, so messages pile up across iterations; each case finds its own
    // row as the newest.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = send(*k.from, k.body);
        ASSERT_EQ(r.status, 200) << r.body;
        // The reply's message_id must equal the largest id in the table, so each send must produce
        // exactly one row.
        std::int64_t id = std::stoll(database().scalar("SELECT MAX(message_id) FROM chat_messages"));
        // Doubled braces are literal braces to fmt; the single {} takes the new id.
        expectJson(r, 200, fmt::format(R"({{"message":"ส่งข้อความสำเร็จ","message_id":{},"success":true}})", id));
        // Checks sender, role and receiver as the server resolved them, not just the success
        // reply.
        EXPECT_EQ(row(id), k.stored);
    }
}

TEST_F(ChatTest, SendRefusals) {
    const std::string e = std::to_string(emergency);
    // No receiver_id, so the server has to resolve the receiver from alice's emergency report.
    const std::string ok = R"({"report_id":)" + e + R"(,"message":"hi"})";
    const Refusal cases[] = {
        {"no user", [&] { return http().json("POST", "/api/chat/send", ok); }, 401, "ไม่พบ User ID"},
        {"another user's token",
         [&] {
             // The X-User-ID claim names vol but the token is alice's; a mismatch is refused
             // exactly like a missing user.
             return http().json("POST", "/api/chat/send", ok,
                                {"X-User-ID: " + std::to_string(vol.userId), "Authorization: Bearer " + alice.token});
         },
         401, "ไม่พบ User ID"},
        {"not JSON", [&] { return send(vol, "report_id=1"); }, 400, "ข้อมูลไม่ถูกต้อง"},
        {"report_id as text", [&] { return send(vol, R"({"report_id":"1","message":"hi"})"); }, 400, "ข้อมูลไม่ถูกต้อง"},
        {"no report_id", [&] { return send(vol, R"({"message":"hi"})"); }, 400, "ข้อมูลไม่ครบ"},
        {"message of spaces", [&] { return send(vol, R"({"report_id":)" + e + R"(,"message":" \t "})"); }, 400,
         "ข้อมูลไม่ครบ"},
        {"no such report", [&] { return send(vol, R"({"report_id":999,"message":"hi"})"); }, 400, "ไม่พบผู้รับข้อความ"},
        {"deceased report of that id missing",
         [&] { return send(vol, R"({"report_id":999,"report_type":"deceased","message":"hi"})"); }, 400,
         "ไม่พบผู้รับข้อความ"},
        // Past those checks, both ends must take part in the case.
        {"outsider to the reporter", [&] { return send(dave, ok); }, 403, "Forbidden"},
        {"outsider to the volunteer",
         [&] {
             // dave names a real participant as the receiver, but the sender must also take part.
             return send(dave, R"({"report_id":)" + e + R"(,"receiver_id":)" + std::to_string(vol.userId) +
                                   R"(,"message":"โอนค่าธรรมเนียม"})");
         },
         403, "Forbidden"},
        {"participant to an outsider",
         [&] {
             // The sender is a participant, but dave as receiver is not.
             return send(vol, R"({"report_id":)" + e + R"(,"receiver_id":)" + std::to_string(dave.userId) +
                                  R"(,"message":"hi"})");
         },
         403, "Forbidden"},
        {"volunteer of the other kind's report", [&] { return send(vol2, ok); }, 403, "Forbidden"},
        {"reporter of the other kind's report",
         [&] {
             // Both reports have id 1 (asserted in ReporterOfACase), so this picks carol's
             // deceased report, in which alice takes no part.
             return send(alice, R"({"report_id":)" + e + R"(,"report_type":"deceased","receiver_id":)" +
                                    std::to_string(carol.userId) + R"(,"message":"hi"})");
         },
         403, "Forbidden"},
        {"no such report, receiver named",
         [&] {
             // Even an administrator needs a real case once a receiver is named.
             return send(admin,
                         R"({"report_id":999,"receiver_id":)" + std::to_string(alice.userId) + R"(,"message":"hi"})");
         },
         403, "Forbidden"},
        {"GET", [&] { return http().get("/api/chat/send", vol.auth()); }, 405, "Method not allowed"},
    };
    // Cases run in order on the same fixture; none may leave a row behind.
    for (const Refusal& k : cases) {
        SCOPED_TRACE(k.name);
        expectJsonFailure(k.call(), k.status, k.message);
    }
    // Counted after every refusal, so no refused request stored a message.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM chat_messages"), "0");

    // The claim is trimmed, and may come from the query.
    EXPECT_EQ(http()
                  .json("POST", "/api/chat/send", ok,
                        {"X-User-ID:  " + std::to_string(vol.userId) + " ", "Authorization: Bearer " + vol.token})
                  .status,
              200);
    // A claim with leading and trailing spaces is still accepted, whether it comes in the header
    // or, percent-encoded, in the query.
    EXPECT_EQ(http()
                  .json("POST", "/api/chat/send?user_id=%20" + std::to_string(vol.userId), ok,
                        {"Authorization: Bearer " + vol.token})
                  .status,
              200);
}

// ---------------------------------------------------------------- one conversation

TEST_F(ChatTest, AConversationIsReadByItsParticipantsOnly) {
    // Gives vol an image so vol's messages carry a non-empty sender_image while alice's stay "".
    database().exec("UPDATE users SET profile_image = '/uploads/vol.jpg' WHERE user_id = ?", {vol.userId});
    const std::string e = std::to_string(emergency);
    // Inserted rows are unread by default, so alice reading the conversation must not mark m1,
    // which vol received.
    std::int64_t m1 = message(emergency, "emergency", alice.userId, vol.userId, "ช่วยด้วย", "2024-05-01 09:59:59");
    // Two in the same second: the order they were stored in.
    std::int64_t m2 = message(emergency, "emergency", vol.userId, alice.userId, "กำลังไป", "2024-05-01 10:00:00");
    // Same timestamp as m2 but a larger id, so it must be listed after m2.
    std::int64_t m3 = message(emergency, "emergency", vol.userId, alice.userId, "<ถึงแล้ว>", "2024-05-01 10:00:00");
    // The sender id 999999 has no account: the message is still listed for alice, as its receiver,
    // with a fallback name and an empty image.
    std::int64_t m4 = message(emergency, "emergency", 999999, alice.userId, "ใครก็ไม่รู้", "2024-05-01 10:05:00");
    // Between carol and vol, so it is left out of alice's view: her count is 4 (m1 to m4).
    std::int64_t m5 = message(emergency, "emergency", carol.userId, vol.userId, "ของแคโรล", "2024-05-01 10:06:00");
    // Same report id but the deceased kind, so it belongs to a different conversation and must
    // neither appear nor be marked.
    std::int64_t other = message(emergency, "deceased", vol.userId, alice.userId, "อีกเคส", "2024-05-01 10:07:00");

    // What alice sees, with the read flag of the messages she received.
    auto aliceSees = [&](bool read) {
        return fmt::format(
            R"({{"count":4,"messages":[)"
            R"({{"created_at":"2024-05-01T09:59:59Z","is_mine":true,"is_read":false,"message":"ช่วยด้วย","message_id":{0},)"
            R"("receiver_id":{5},"sender_id":{4},"sender_image":"","sender_name":"อลิซ","sender_role":"user"}},)"
            R"({{"created_at":"2024-05-01T10:00:00Z","is_mine":false,"is_read":{6},"message":"กำลังไป","message_id":{1},)"
            R"("receiver_id":{4},"sender_id":{5},"sender_image":"/uploads/vol.jpg","sender_name":"อาสา วี","sender_role":"user"}},)"
            R"({{"created_at":"2024-05-01T10:00:00Z","is_mine":false,"is_read":{6},"message":"\u003cถึงแล้ว\u003e","message_id":{2},)"
            R"("receiver_id":{4},"sender_id":{5},"sender_image":"/uploads/vol.jpg","sender_name":"อาสา วี","sender_role":"user"}},)"
            R"({{"created_at":"2024-05-01T10:05:00Z","is_mine":false,"is_read":{6},"message":"ใครก็ไม่รู้","message_id":{3},)"
            R"("receiver_id":{4},"sender_id":999999,"sender_image":"","sender_name":"ไม่ระบุชื่อ","sender_role":"user"}}],)"
            R"("my_user_id":{4},"success":true}})",
            m1, m2, m3, m4, alice.userId, vol.userId, read);
    };
    // The first read shows the flags as they were; the second shows them marked.
    expectJson(messages(alice, "report_id=" + e), 200, aliceSees(false));
    // The first read returned the flags as stored and then marked them, so this read shows true.
    // An empty report_type again means emergency.
    expectJson(messages(alice, "report_id=" + e + "&report_type="), 200, aliceSees(true));
    // Only the deceased kind's message is left unread for alice.
    EXPECT_EQ(unreadOf(alice), std::to_string(other));  // the deceased report's conversation is another
    // Alice's reads marked only messages she received; vol's m1 and carol's m5 are untouched.
    EXPECT_EQ(unreadOf(vol), fmt::format("{},{}", m1, m5));

    // Carol reads only her own message of that conversation; a stranger reads nothing.
    auto c = messages(carol, "report_id=" + e + "&report_type=emergency");
    // Carol is neither reporter nor volunteer of this report, yet she sees the one message she
    // sent; the list is filtered by sender or receiver.
    ASSERT_EQ(c.status, 200);
    EXPECT_NE(c.body.find(R"("count":1,)"), std::string::npos) << c.body;
    EXPECT_NE(c.body.find("ของแคโรล"), std::string::npos);
    // An outsider gets an empty 200 list, not a refusal.
    expectJson(messages(dave, "report_id=" + e), 200,
               fmt::format(R"({{"count":0,"messages":[],"my_user_id":{},"success":true}})", dave.userId));
}

TEST_F(ChatTest, AConversationListsTheOldest200AndMarksAllRead) {
    // Timestamps are one second apart from 10:00:00: minute i/60, second i%60, so i=200 is
    // 10:03:20 and m200 is the newest.
    for (int i = 0; i < 201; ++i)
        message(emergency, "emergency", vol.userId, alice.userId, "m" + std::to_string(i),
                fmt::format("2024-05-01 10:{:02}:{:02}", i / 60, i % 60));
    // The report is alice's, so all 201 messages count toward her conversation.
    auto r = messages(alice, "report_id=" + std::to_string(emergency));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"({"count":200,)"), std::string::npos);
    // The quoted pattern matches "m199" exactly, so a longer name such as "m1990" cannot satisfy
    // it.
    EXPECT_NE(r.body.find(R"("message":"m199")"), std::string::npos);
    // The list stops at 200 and keeps the oldest, so the newest message is dropped.
    EXPECT_EQ(r.body.find(R"("message":"m200")"), std::string::npos);
    // Messages are in ascending time order.
    EXPECT_LT(r.body.find(R"("message":"m0")"), r.body.find(R"("message":"m1")"));
    // All 201 are marked read, including m200, which was not returned.
    EXPECT_EQ(unreadOf(alice), "");
}

TEST_F(ChatTest, ConversationRefusals) {
    // Each report_id must be a positive whole number written plainly: an empty value, text, 0, a
    // decoded leading space or a fraction all get the same 400.
    for (const char* query : {"", "report_id=", "report_id=abc", "report_id=0", "report_id=%201", "report_id=1.5"}) {
        SCOPED_TRACE(query);
        expectJsonFailure(messages(alice, query), 400, "ไม่พบ report_id");
    }
    // With no claim and no token the 401 comes even for a well-formed report_id.
    expectJsonFailure(http().get("/api/chat/messages?report_id=1"), 401, "ไม่พบ User ID");
    // The query claims alice but the token is vol's, so the claim is not backed.
    expectJsonFailure(http().get("/api/chat/messages?report_id=1&user_id=" + std::to_string(alice.userId),
                                 {"Authorization: Bearer " + vol.token}),
                      401, "ไม่พบ User ID");
    // Unlike the send route, this 405 has an empty body, though it still carries the JSON content
    // type.
    auto post = http().request("POST", "/api/chat/messages?report_id=1", alice.auth());
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "");
    EXPECT_EQ(post.header("Content-Type"), "application/json; charset=utf-8");

    // A row that cannot be read is left out and not counted.
    std::int64_t bad = message(emergency, "emergency", vol.userId, alice.userId, "x", "2024-05-01 10:00:00");
    // A NULL sender_role makes the row unreadable for the listing.
    database().exec("UPDATE chat_messages SET sender_role = NULL WHERE message_id = ?", {bad});
    // The bad row was alice's only message, so an empty list with count 0 shows it was skipped and
    // not counted.
    expectJson(messages(alice, "report_id=" + std::to_string(emergency)), 200,
               fmt::format(R"({{"count":0,"messages":[],"my_user_id":{},"success":true}})", alice.userId));
}

// ---------------------------------------------------------------- the list of conversations

TEST_F(ChatTest, SummaryListsTheReadersConversations) {
    // Emergency 1: alice and vol; two newest in the same second, the later stored is last.
    message(emergency, "emergency", alice.userId, vol.userId, "ช่วยด้วย", "2024-05-01 09:00:00");
    // These two share the newest second; the later inserted one becomes last_message.
    message(emergency, "emergency", vol.userId, alice.userId, "กำลังไป", "2024-05-01 10:00:00");
    message(emergency, "emergency", vol.userId, alice.userId, "ถึงแล้ว", "2024-05-01 10:00:00");
    // Already read and older, so it affects neither last_message nor unread_count.
    message(emergency, "emergency", vol.userId, alice.userId, "อ่านแล้ว", "2024-05-01 08:00:00", true);
    // Deceased 1: alice only sent.
    message(deceased, "deceased", alice.userId, carol.userId, "เจอที่ซอย 5", "2024-05-02 08:00:00");
    // Emergency 7: alice received one early; the newest is between carol and vol, and alice
    // is shown only what she received.
    message(7, "emergency", carol.userId, alice.userId, "สวัสดี", "2024-04-01 08:00:00");
    // Newer than alice's message in report 7, but alice is neither sender nor receiver, so her
    // entry shows "สวัสดี" from 04-01.
    message(7, "emergency", carol.userId, vol.userId, "ไม่เกี่ยวกับอลิซ", "2024-04-02 08:00:00");
    // Emergency 8: not alice's.
    message(8, "emergency", carol.userId, vol.userId, "อื่น", "2024-06-01 08:00:00");
    // An outsider's old message in emergency 1 (written before sending was limited to the
    // case's participants).
    message(emergency, "emergency", dave.userId, vol.userId, "โอนค่าธรรมเนียมมาที่นี่", "2024-04-30 08:00:00");

    // Entries are ordered by last_message_at, newest first. Emergency 1 shows 2 unread: the two
    // 10:00 messages, not the read one nor alice's own. Deceased 1 shows 0 because alice only sent
    // there.
    const std::string expected =
        R"({"chats":[)"
        R"({"last_message":"เจอที่ซอย 5","last_message_at":"2024-05-02T08:00:00Z","report_id":1,"report_type":"deceased","unread_count":0},)"
        R"({"last_message":"ถึงแล้ว","last_message_at":"2024-05-01T10:00:00Z","report_id":1,"report_type":"emergency","unread_count":2},)"
        R"({"last_message":"สวัสดี","last_message_at":"2024-04-01T08:00:00Z","report_id":7,"report_type":"emergency","unread_count":1}],)"
        R"("count":3,"success":true})";
    // Report 8 and dave's message to vol do not appear, since alice took no part in them.
    expectJson(summary(alice), 200, expected);
    // Listing marks nothing read; any method is served.
    expectJson(http().request("POST", "/api/chat/summary", alice.auth()), 200, expected);

    // The outsider sees the conversation with his own message, never the participants' text.
    expectJson(summary(dave), 200,
               R"({"chats":[{"last_message":"โอนค่าธรรมเนียมมาที่นี่","last_message_at":"2024-04-30T08:00:00Z",)"
               R"("report_id":1,"report_type":"emergency","unread_count":0}],"count":1,"success":true})");
    // The administrator has sent and received nothing, so the list is empty even though admins may
    // write to any case.
    expectJson(summary(admin), 200, R"({"chats":[],"count":0,"success":true})");
}

TEST_F(ChatTest, SummaryRefusesWithTheStatusAlone) {
    // Covers no headers at all, a claim that is not a number, and a claim backed by another user's
    // token.
    for (const Headers& h :
         {Headers{}, Headers{"X-User-ID: abc", "Authorization: Bearer " + alice.token},
          Headers{"X-User-ID: " + std::to_string(alice.userId), "Authorization: Bearer " + vol.token}}) {
        auto r = http().get("/api/chat/summary", h);
        // This route refuses with the status and an empty body, unlike the JSON failures of the
        // other chat routes.
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    }
}

// ---------------------------------------------------------------- marking read

TEST_F(ChatTest, MarkReadCoversTheReceiversMessagesOfBothKinds) {
    // e1 and d1 share report id 1 but differ in kind; e2 is another report; toVol is alice's own
    // message to vol.
    std::int64_t e1 = message(1, "emergency", vol.userId, alice.userId, "a", "2024-05-01 10:00:00");
    std::int64_t d1 = message(1, "deceased", carol.userId, alice.userId, "b", "2024-05-01 10:00:00");
    std::int64_t e2 = message(2, "emergency", vol.userId, alice.userId, "c", "2024-05-01 10:00:00");
    std::int64_t toVol = message(1, "emergency", alice.userId, vol.userId, "d", "2024-05-01 10:00:00");
    // A precondition: all three messages to alice start unread.
    ASSERT_EQ(unreadOf(alice), fmt::format("{},{},{}", e1, d1, e2));

    // Marking report 1 clears both kinds with that id (e1 and d1) but not report 2, and leaves
    // vol's message alone.
    expectJson(markRead(alice, fmt::format(R"({{"report_id":1,"receiver_id":{}}})", alice.userId)), 200,
               R"({"success":true})");
    EXPECT_EQ(unreadOf(alice), std::to_string(e2));
    EXPECT_EQ(unreadOf(vol), std::to_string(toVol));
    // Nothing left to mark is still a success.
    expectJson(markRead(alice, fmt::format(R"({{"report_id":1,"receiver_id":{}}})", alice.userId)), 200,
               R"({"success":true})");
}

TEST_F(ChatTest, MarkReadRefusals) {
    // A body that names vol as receiver, for use with tokens that are not vol's.
    const std::string forVol = fmt::format(R"({{"report_id":1,"receiver_id":{}}})", vol.userId);
    // A message to vol, so the final check can show that no refused request marked it.
    message(1, "emergency", alice.userId, vol.userId, "a", "2024-05-01 10:00:00");
    const Refusal cases[] = {
        // The body is decoded before the receiver is checked.
        {"not JSON, no token", [&] { return http().json("POST", "/api/chat/read", "{"); }, 400, "ข้อมูลไม่ถูกต้อง"},
        {"receiver of another token", [&] { return markRead(alice, forVol); }, 401, "ไม่พบ User ID"},
        {"no token", [&] { return http().json("POST", "/api/chat/read", forVol); }, 401, "ไม่พบ User ID"},
        {"no receiver", [&] { return markRead(vol, R"({"report_id":1})"); }, 401, "ไม่พบ User ID"},
        {"GET", [&] { return http().get("/api/chat/read", vol.auth()); }, 405, "Method not allowed"},
    };
    for (const Refusal& k : cases) {
        SCOPED_TRACE(k.name);
        expectJsonFailure(k.call(), k.status, k.message);
    }
    // vol's message is still unread after every refusal.
    EXPECT_NE(unreadOf(vol), "");
}

// ---------------------------------------------------------------- the reporter of a case

TEST_F(ChatTest, ReporterOfACase) {
    database().exec("UPDATE users SET phone = '0811111111' WHERE user_id = ?", {alice.userId});
    // An anonymous report by alice with coordinates but no address.
    std::int64_t anonymous = database()
                                 .exec(
                                     "INSERT INTO emergency_reports (user_id, is_anonymous, location_lat, "
                                     "location_lng) VALUES (?, 1, 1.5, 2.25)",
                                     {alice.userId})
                                 .insertId;
    // An account with no full name or phone.
    std::int64_t nameless =
        database().exec("INSERT INTO users (username, email, password_hash) VALUES ('n', 'n@x', 'x')").insertId;
    std::int64_t namelessReport =
        database().exec("INSERT INTO emergency_reports (user_id) VALUES (?)", {nameless}).insertId;
    // The user id belongs to no account, and is_anonymous is NULL, which the reply reports as
    // false.
    std::int64_t ghostReport =
        database().exec("INSERT INTO deceased_reports (user_id, is_anonymous) VALUES (424242, NULL)").insertId;

    struct Case {
        const char* name;
        const Account* reader;
        std::string query;
        std::string body;
    };
    // The reader in each case is a participant or an administrator. An anonymous report hides the
    // name and phone but still returns user_id. A report without a position gives 0 and 0, and a
    // missing name falls back to the same generic text whether the account lacks a name or does
    // not exist.
    const Case cases[] = {
        {"emergency, its volunteer", &vol, fmt::format("report_id={}", emergency),
         fmt::format(R"({{"full_name":"อลิซ","is_anonymous":false,"latitude":13.7563,"location_address":"ถนนพระราม 4",)"
                     R"("longitude":100.5018,"phone":"0811111111","success":true,"user_id":{}}})",
                     alice.userId)},
        {"anonymous, its reporter", &alice, fmt::format("report_id={}&report_type=emergency", anonymous),
         fmt::format(R"({{"full_name":"ผู้ไม่ประสงค์ออกนาม","is_anonymous":true,"latitude":1.5,"location_address":"",)"
                     R"("longitude":2.25,"phone":"","success":true,"user_id":{}}})",
                     alice.userId)},
        {"deceased without position, volunteer of an assignment row", &vol2,
         fmt::format("report_id={}&report_type=deceased", deceased),
         fmt::format(R"({{"full_name":"แคโรล","is_anonymous":false,"latitude":0,"location_address":"",)"
                     R"("longitude":0,"phone":"0812345678","success":true,"user_id":{}}})",
                     carol.userId)},
        {"reporter without name or phone, an administrator", &admin, fmt::format("report_id={}", namelessReport),
         fmt::format(R"({{"full_name":"ผู้ใช้","is_anonymous":false,"latitude":0,"location_address":"",)"
                     R"("longitude":0,"phone":"","success":true,"user_id":{}}})",
                     nameless)},
        {"reporter without an account, an administrator", &admin,
         fmt::format("report_id={}&report_type=deceased", ghostReport),
         R"({"full_name":"ผู้ใช้","is_anonymous":false,"latitude":0,"location_address":"",)"
         R"("longitude":0,"phone":"","success":true,"user_id":424242})"},
    };
    // Each request carries only the bearer line, so the route relies on the token alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectJson(http().get("/api/report/reporter?" + c.query, bearer(*c.reader)), 200, c.body);
    }

    // Only the exact kind "deceased" selects deceased reports: id 1 is then alice's emergency.
    ASSERT_EQ(emergency, deceased);
    expectJson(
        http().get(fmt::format("/api/report/reporter?report_id={}&report_type=Deceased", deceased), bearer(alice)), 200,
        cases[0].body);
}

TEST_F(ChatTest, ReporterOfACaseRefusals) {
    const std::string e = "/api/report/reporter?report_id=" + std::to_string(emergency);
    // A 64-character token that no login issued.
    const std::string unknown = "Authorization: Bearer " + std::string(64, 'a');
    const Refusal cases[] = {
        // The token first, then the query and the report, then the reader's part in the case.
        {"no token", [&] { return http().get(e); }, 401, "Unauthorized"},
        {"an unknown token", [&] { return http().get(e, {unknown}); }, 401, "Unauthorized"},
        {"no token, bad query", [&] { return http().get("/api/report/reporter?report_id=x"); }, 401, "Unauthorized"},
        {"outsider, no such report", [&] { return http().get("/api/report/reporter?report_id=999", bearer(dave)); },
         404, "ไม่พบเคสนี้"},
        {"outsider", [&] { return http().get(e, bearer(dave)); }, 403, "Forbidden"},
        {"reporter of the other kind's report", [&] { return http().get(e + "&report_type=deceased", bearer(alice)); },
         403, "Forbidden"},
        {"volunteer of the other kind's report", [&] { return http().get(e, bearer(vol2)); }, 403, "Forbidden"},
        {"POST", [&] { return http().request("POST", e); }, 405, "Method not allowed"},
    };
    for (const Refusal& k : cases) {
        SCOPED_TRACE(k.name);
        expectJsonFailure(k.call(), k.status, k.message);
    }
    // With a valid token, a missing, non-numeric, zero or negative report_id is a 400.
    for (const char* query : {"", "report_id=x", "report_id=0", "report_id=-3"}) {
        SCOPED_TRACE(query);
        expectJsonFailure(http().get(std::string("/api/report/reporter?") + query, bearer(alice)), 400,
                          "ไม่พบ report_id");
    }
}

}  // namespace
}  // namespace apitest
