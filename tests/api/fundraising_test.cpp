// Fundraising review: the pending list, approval and rejection with the owner's notice, the
// counters, the public approval check and the donation account.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "harness.hpp"

namespace apitest {
namespace {

const std::string kApprove = "/api/admin/approve-fundraising";
const std::string kReject = "/api/admin/reject-fundraising";
const std::string kPending = "/api/admin/pending-fundraising";
const std::string kStats = "/api/admin/stats";

void expectJsonAs(const Response& r, long status, const std::string& body) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, body + "\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
}

class FundraisingTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        admin = createAdminAndLogin(database(), http(), "boss");
        owner = registerAndLogin(http(), {.username = "owner", .fullName = "นก <เจ้าของ>", .phone = "0899999999"});
        database().exec(
            "INSERT INTO emergency_reports (report_id, user_id, animal_type, location_address, image_url)"
            " VALUES (7, ?, 'สุนัข', 'ถนนสุขุมวิท', '/uploads/e7.jpg')",
            {owner.userId});
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, animal_type, location_address, image_url)"
            " VALUES (7, ?, 'แมว', 'ซอยรามคำแหง', '/uploads/d7.jpg'), (8, ?, 'นก', 'ซอย 8', '/uploads/d8.jpg')",
            {owner.userId, owner.userId});
    }

    // Shares a case through the API and returns the new share's id.
    std::int64_t share(const std::string& type, int reportId, bool fundraising, double goal = 0,
                       const std::string& bank = "") {
        auto r =
            http().json("POST", "/api/share",
                        fmt::format(R"({{"user_id":{},"report_id":{},"report_type":"{}","platform":"line",)"
                                    R"("is_fundraising":{},"fundraising_goal":{},"fundraising_bank_account":"{}"}})",
                                    owner.userId, reportId, type, fundraising, goal, bank),
                        owner.auth());
        EXPECT_EQ(r.status, 200) << r.body;
        return std::stoll(database().scalar("SELECT MAX(share_id) FROM shared_cases"));
    }
    Response approve(const std::string& body) { return http().json("POST", kApprove, body, admin.auth()); }
    Response reject(const std::string& body) { return http().json("POST", kReject, body, admin.auth()); }
    std::string approveBody(std::int64_t shareId) {
        return fmt::format(R"({{"share_id":{},"admin_id":{}}})", shareId, admin.userId);
    }
    // Every notification as "user|title|message|type|reference|is_read", oldest first.
    std::string notifications() {
        return database().scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS('|', user_id, title, message, notification_type, reference_id,"
            " is_read) ORDER BY notification_id SEPARATOR '\\n'), '') FROM notifications");
    }
    // A share's fundraising state as "is_fundraising|is_approved|approved_by|approved_at set".
    std::string state(std::int64_t shareId) {
        return database().scalar(
            "SELECT CONCAT_WS('|', is_fundraising, is_approved, COALESCE(approved_by, 'null'),"
            " approved_at IS NOT NULL) FROM shared_cases WHERE share_id = ?",
            {shareId});
    }

    Account admin, owner;
};

// The share inserted third is for deceased report 7 and has no fundraising, so it never enters the
// pending list and is not counted in total_fundraising.
TEST_F(FundraisingTest, PendingRequestsNewestFirstThenApproval) {
    std::int64_t first = share("emergency", 7, true, 1500.5, "123-4-56789-0");
    std::int64_t second = share("deceased", 8, true);
    share("deceased", 7, false, 500);  // a plain share is never listed
    // The second one's report lost its animal type, and the request has no goal or account.
    database().exec("UPDATE deceased_reports SET animal_type = NULL WHERE report_id = 8");
    database().exec(
        "UPDATE shared_cases SET fundraising_goal = NULL, fundraising_bank_account = NULL WHERE share_id = ?",
        {second});
    // Two requests of one second come newest id first.
    database().exec("UPDATE shared_cases SET created_at = '2024-03-01 10:00:00'");

    std::string ownerPart =
        fmt::format(R"("user_id":{},"user_name":"นก \u003cเจ้าของ\u003e","user_phone":"0899999999")", owner.userId);
    // NULL goal, account and animal type come back as 0 and empty strings, and created_at is
    // written in UTC with a trailing Z. share_description still names the bird, so the description
    // kept from share time is returned and is not rebuilt from the report's current animal type.
    // Members are in alphabetical order.
    const std::string secondJson =
        fmt::format(R"({{"animal_type":"","bank_account":"","created_at":"2024-03-01T10:00:00Z","fundraising_goal":0,)"
                    R"("report_id":8,"report_type":"deceased","share_description":"พบนก ที่ ซอย 8 กรุณาช่วยเหลือด้วย",)"
                    R"("share_id":{},"share_title":"🐾 ช่วยเหลือสัตว์ฉุกเฉิน - เคส #8",{}}})",
                    second, ownerPart);
    // The goal keeps its fraction (1500.5). The title uses the same prefix for the emergency and
    // the deceased request.
    const std::string firstJson =
        fmt::format(R"({{"animal_type":"สุนัข","bank_account":"123-4-56789-0","created_at":"2024-03-01T10:00:00Z",)"
                    R"("fundraising_goal":1500.5,"report_id":7,"report_type":"emergency",)"
                    R"("share_description":"พบสุนัข ที่ ถนนสุขุมวิท กรุณาช่วยเหลือด้วย","share_id":{},)"
                    R"("share_title":"🐾 ช่วยเหลือสัตว์ฉุกเฉิน - เคส #7",{}}})",
                    first, ownerPart);
    // Both rows have the same created_at, so the order falls back to share_id descending: second
    // comes before first.
    expectJsonAs(http().get(kPending, admin.auth()), 200, "[" + secondJson + "," + firstJson + "]");
    // total_fundraising 2 counts both fundraising shares and leaves out the plain one.
    // total_reports and pending_reports are 1 although three reports exist, because only
    // emergency_reports are counted. total_users 2 is the administrator plus the owner.
    expectJsonAs(http().get(kStats, admin.auth()), 200,
                 R"({"approved_fundraising":0,"pending_fundraising":2,"pending_reports":1,"total_fundraising":2,)"
                 R"("total_reports":1,"total_users":2,"total_volunteers":0})");

    // The success reply of a decision echoes the share_id.
    expectJsonAs(approve(approveBody(first)), 200,
                 fmt::format(R"({{"message":"✅ อนุมัติเคสสำเร็จ!","share_id":{}}})", first));
    // Approval sets is_approved, records the calling administrator as approved_by and fills
    // approved_at, while is_fundraising stays 1.
    EXPECT_EQ(state(first), fmt::format("1|1|{}|1", admin.userId));
    // Approval writes exactly one unread notice to the share's owner. Its type is fundraising and
    // its reference_id is the share id.
    EXPECT_EQ(notifications(), fmt::format("{}|✅ เคสของคุณได้รับการอนุมัติแล้ว!|เคสของคุณได้รับการอนุมัติให้ระดมทุนได้แล้ว "
                                           "คุณสามารถแชร์เคสนี้เพื่อรับบริจาคได้เลย!|fundraising|{}|0",
                                           owner.userId, first));
    // The approved share drops out of the pending list; only the unapproved request remains.
    expectJsonAs(http().get(kPending, admin.auth()), 200, "[" + secondJson + "]");
    // Approval moves one request from pending_fundraising to approved_fundraising;
    // total_fundraising stays 2.
    expectJsonAs(http().get(kStats, admin.auth()), 200,
                 R"({"approved_fundraising":1,"pending_fundraising":1,"pending_reports":1,"total_fundraising":2,)"
                 R"("total_reports":1,"total_users":2,"total_volunteers":0})");

    // The public check reports the approval with the database's wall-clock time.
    std::string approvedAt = database().scalar(
        "SELECT DATE_FORMAT(approved_at, '%Y-%m-%d %H:%i:%s') FROM shared_cases WHERE share_id = ?", {first});
    // The check needs no credentials. report_id=7 without a type picks the emergency share
    // (first), not the plain deceased share of report 7, and its approved_at is the stored time in
    // "YYYY-MM-DD HH:MM:SS" form.
    expectJsonAs(http().get("/api/admin/check-approval?report_id=7"), 200,
                 fmt::format(R"({{"approved_at":"{}","is_approved":true,"is_fundraising":true,"share_id":{}}})",
                             approvedAt, first));
}

TEST_F(FundraisingTest, RejectionTellsTheOwnerWhy) {
    std::int64_t id = share("emergency", 7, true, 100);
    struct Case {
        const char* name;
        std::string reasonMember;
        std::string reason;
    };
    // The reason is taken only from a non-empty string under the exact lower-case member "reason".
    // A missing, empty, numeric or differently cased member falls back to the same default text.
    const Case cases[] = {
        {"given", R"(,"reason":"ภาพไม่ชัด")", "ภาพไม่ชัด"},
        {"missing", "", "ไม่ผ่านเงื่อนไขการระดมทุน"},
        {"empty", R"(,"reason":"")", "ไม่ผ่านเงื่อนไขการระดมทุน"},
        {"not text", R"(,"reason":42)", "ไม่ผ่านเงื่อนไขการระดมทุน"},
        {"in capitals", R"(,"REASON":"ภาพไม่ชัด")", "ไม่ผ่านเงื่อนไขการระดมทุน"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same point: no notices, and the share flagged for fundraising
        // again after the previous case rejected it.
        database().exec("DELETE FROM notifications");
        database().exec("UPDATE shared_cases SET is_fundraising = TRUE");
        // Rejecting a share that is already rejected changes no row and still succeeds.
        for (int twice = 0; twice < 2; ++twice) {
            // The second pass meets a share whose is_fundraising is already 0. It still answers
            // 200 and still writes a notice, so two identical notices are expected.
            expectJsonAs(reject(fmt::format(R"({{"share_id":{}{}}})", id, c.reasonMember)), 200,
                         fmt::format(R"({{"message":"✅ ปฏิเสธเคสสำเร็จ!","share_id":{}}})", id));
        }
        // Rejection clears is_fundraising and leaves the approval columns empty (approved_by NULL,
        // approved_at NULL).
        EXPECT_EQ(state(id), "0|0|null|0");
        // A rejection notice has type system, unlike the fundraising type of an approval notice,
        // and carries the share id as reference.
        const std::string notice = fmt::format("{}|❌ เคสของคุณถูกปฏิเสธ|เคสของคุณไม่ได้รับอนุมัติให้ระดมทุน เหตุผล: {}|system|{}|0",
                                               owner.userId, c.reason, id);
        EXPECT_EQ(notifications(), notice + "\n" + notice);
    }
    // With no pending request the list is JSON null, not an empty array.
    expectJsonAs(http().get(kPending, admin.auth()), 200, "null");
    // total_fundraising counts only rows still flagged is_fundraising, so the rejected share no
    // longer counts.
    EXPECT_EQ(boost::json::parse(http().get(kStats, admin.auth()).body).at("total_fundraising").as_int64(), 0);
}

TEST_F(FundraisingTest, DecisionsOnOtherStatesKeepTheOtherFlag) {
    std::int64_t plain = share("emergency", 7, false);
    std::int64_t approved = share("deceased", 7, true);
    // Approving a share that never asked for fundraising still succeeds. It sets the approval
    // columns without turning is_fundraising on.
    ASSERT_EQ(approve(approveBody(plain)).status, 200);
    EXPECT_EQ(state(plain), fmt::format("0|1|{}|1", admin.userId));
    ASSERT_EQ(approve(approveBody(approved)).status, 200);
    // Rejecting an approved share clears is_fundraising only. The earlier approval (flag, approver
    // and time) survives, as the next check shows.
    ASSERT_EQ(reject(fmt::format(R"({{"share_id":{}}})", approved)).status, 200);
    EXPECT_EQ(state(approved), fmt::format("0|1|{}|1", admin.userId));
}

TEST_F(FundraisingTest, ADecisionOnAMissingShareWritesNothing) {
    std::int64_t id = share("emergency", 7, true);
    const std::string before = state(id);
    // id + 1 is past the only share, and 0 and -3.7 match no row either, so each decision answers
    // 404.
    for (const std::string& missing : {std::to_string(id + 1), std::string("0"), std::string("-3.7")}) {
        SCOPED_TRACE(missing);
        // A failure here comes as JSON with a charset in its Content-Type, unlike the bare
        // application/json of a successful decision.
        expectJson(approve(fmt::format(R"({{"share_id":{},"admin_id":{}}})", missing, admin.userId)), 404,
                   jsonFailure("Share not found"));
        expectJson(reject(R"({"share_id":)" + missing + "}"), 404, jsonFailure("Share not found"));
    }
    // A decision on a missing share writes no notice and leaves the existing share untouched.
    EXPECT_EQ(notifications(), "");
    EXPECT_EQ(state(id), before);
}

TEST_F(FundraisingTest, RefusedBodiesChangeNothing) {
    std::int64_t id = share("emergency", 7, true);
    // A second administrator with a valid id of its own. Sending that id under the first
    // administrator's token is refused with 401.
    Account other = createAdminAndLogin(database(), http(), "other_boss");
    const std::string admin_id = std::to_string(admin.userId);
    const std::string share_id = std::to_string(id);
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        long status;
        std::string message;
    };
    // Bodies that do not decode give the decoder's text after "Invalid JSON: ". Ids sent as
    // strings, or as numbers outside the 64-bit range (1e300, 1e400, 2^63, -1e19), are reported as
    // missing rather than as out of range. An admin_id other than the caller's own, including 0,
    // gives 401.
    const Case cases[] = {
        {"not JSON", kApprove, "{", 400, "Invalid JSON: unexpected EOF"},
        {"not an object", kReject, "[1]", 400,
         "Invalid JSON: json: cannot unmarshal array into value of type FundraisingDecision"},
        {"empty body", kReject, "", 400, "Invalid JSON: EOF"},
        {"no share id", kApprove, R"({"admin_id":)" + admin_id + "}", 400, "Missing share_id"},
        // Member names are exact: another letter case is another member.
        {"share id in capitals", kApprove, R"({"SHARE_ID":)" + share_id + R"(,"admin_id":)" + admin_id + "}", 400,
         "Missing share_id"},
        {"share id in capitals, rejecting", kReject, R"({"Share_Id":)" + share_id + "}", 400, "Missing share_id"},
        {"admin id in capitals", kApprove, R"({"share_id":)" + share_id + R"(,"ADMIN_ID":)" + admin_id + "}", 400,
         "Missing admin_id"},
        {"share id as text", kApprove, R"({"share_id":")" + share_id + R"(","admin_id":)" + admin_id + "}", 400,
         "Missing share_id"},
        {"share id beyond any id", kApprove, R"({"share_id":1e300,"admin_id":)" + admin_id + "}", 400,
         "Missing share_id"},
        {"share id beyond a double", kReject, R"({"share_id":1e400})", 400, "Missing share_id"},
        {"share id 2^63", kReject, R"({"share_id":9223372036854775808})", 400, "Missing share_id"},
        {"no admin id", kApprove, R"({"share_id":)" + share_id + "}", 400, "Missing admin_id"},
        {"admin id as text", kApprove, R"({"share_id":)" + share_id + R"(,"admin_id":")" + admin_id + R"("})", 400,
         "Missing admin_id"},
        {"admin id beyond any id", kApprove, R"({"share_id":)" + share_id + R"(,"admin_id":-1e19})", 400,
         "Missing admin_id"},
        {"another administrator's id", kApprove,
         R"({"share_id":)" + share_id + R"(,"admin_id":)" + std::to_string(other.userId) + "}", 401, "Unauthorized"},
        {"admin id 0", kApprove, R"({"share_id":)" + share_id + R"(,"admin_id":0})", 401, "Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is sent with the first administrator's token and X-User-ID, so only the body
        // differs.
        expectPlainError(http().json("POST", c.path, c.body, admin.auth()), c.status, c.message);
    }
    EXPECT_EQ(notifications(), "");
    // After every refused body the share is still a pending, unapproved request with no approver
    // and no time.
    EXPECT_EQ(state(id), "1|0|null|0");

    // The admin id is truncated toward zero.
    ASSERT_EQ(approve(R"({"share_id":)" + share_id + ".9,\"admin_id\":" + admin_id + ".99}").status, 200);
    // share_id N.9 also resolved to share N, since this share was approved, and M.99 became
    // approver M.
    EXPECT_EQ(state(id), "1|1|" + admin_id + "|1");
}

TEST_F(FundraisingTest, ApprovalCheckReadsTheNewestShareOfTheKind) {
    std::int64_t older = share("emergency", 7, true);
    std::int64_t newer = share("emergency", 7, false);
    std::int64_t deceased = share("deceased", 7, true);
    // With every created_at equal, "newest" falls back to the highest share_id. For the emergency
    // kind that is the plain share, not the approved older one.
    database().exec("UPDATE shared_cases SET created_at = '2024-03-01 10:00:00'");
    ASSERT_EQ(approve(approveBody(older)).status, 200);

    // An unknown report still answers 200, with share_id null and both flags false.
    const std::string notFound = R"({"is_approved":false,"is_fundraising":false,"message":"ไม่พบข้อมูล","share_id":null})";
    struct Case {
        std::string query;
        std::string body;
    };
    // A missing or empty type means emergency. A report_id that is not a number answers like an
    // unknown report instead of being refused.
    const Case cases[] = {
        {"report_id=7",
         fmt::format(R"({{"approved_at":"","is_approved":false,"is_fundraising":false,"share_id":{}}})", newer)},
        {"report_id=7&type=",
         fmt::format(R"({{"approved_at":"","is_approved":false,"is_fundraising":false,"share_id":{}}})", newer)},
        {"report_id=7&type=deceased",
         fmt::format(R"({{"approved_at":"","is_approved":false,"is_fundraising":true,"share_id":{}}})", deceased)},
        {"report_id=8", notFound},
        {"report_id=abc", notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        expectJsonAs(http().get("/api/admin/check-approval?" + c.query), 200, c.body);
    }
    // A missing or empty report_id is the only refusal, and it comes as plain text.
    expectPlainError(http().get("/api/admin/check-approval"), 400, "Missing report_id");
    expectPlainError(http().get("/api/admin/check-approval?report_id="), 400, "Missing report_id");
    // The wrong method is refused without any credentials, since this route has no administrator
    // gate.
    expectPlainError(http().request("POST", "/api/admin/check-approval?report_id=7"), 405, "Method not allowed");
}

TEST_F(FundraisingTest, FreshInstallationAnswersEmpty) {
    // Even a fresh installation has the fixture's one emergency report and its two users, so those
    // counters are not zero.
    expectJsonAs(http().get(kPending, admin.auth()), 200, "null");
    expectJsonAs(http().get(kStats, admin.auth()), 200,
                 R"({"approved_fundraising":0,"pending_fundraising":0,"pending_reports":1,"total_fundraising":0,)"
                 R"("total_reports":1,"total_users":2,"total_volunteers":0})");
}

TEST_F(FundraisingTest, StatsCountEveryVolunteerAndOnlyEmergencyReports) {
    // These reports and volunteer rows point at user ids 1, 2 and 3 without any check by the test.
    // total_reports 4 is the fixture's report plus these three.
    database().exec(
        "INSERT INTO emergency_reports (user_id, status) VALUES (1, 'assigned'), (1, 'completed'), (1, 'pending')");
    database().exec(
        "INSERT INTO volunteers (user_id, application_status) VALUES (1, 'pending'), (2, 'approved'), (3, 'rejected')");
    // total_volunteers 3 counts rows of every application_status, including pending and rejected.
    expectJsonAs(http().get(kStats, admin.auth()), 200,
                 R"({"approved_fundraising":0,"pending_fundraising":0,"pending_reports":3,"total_fundraising":0,)"
                 R"("total_reports":4,"total_users":2,"total_volunteers":3})");
}

// Every administrator route of this area: the gate answers before the handler, and the
// gate looks at the token alone (an X-User-ID of someone else does not matter).
TEST_F(FundraisingTest, AdministratorGate) {
    // A registered user with no administrator role, whose id goes into X-User-ID next to the
    // administrator's token.
    Account user = registerAndLogin(http(), {.username = "plain"});
    const Headers adminOtherId = {"Authorization: Bearer " + admin.token, "X-User-ID: " + std::to_string(user.userId)};
    struct Route {
        std::string method, path, body;
        long adminStatus;
    };
    // adminStatus is the status once the gate lets the request through: 200 for the reads, and 404
    // for decisions, because share 999 does not exist.
    const Route routes[] = {
        {"GET", kPending, "", 200},
        {"POST", kApprove, R"({"share_id":999,"admin_id":)" + std::to_string(admin.userId) + "}", 404},
        {"POST", kReject, R"({"share_id":999})", 404},
        {"GET", kStats, "", 200},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.path);
        auto send = [&](const Headers& h) {
            // Routes without a body go through request, so they carry no Content-Type. The others
            // go through json.
            return r.body.empty() ? http().request(r.method, r.path, h) : http().json(r.method, r.path, r.body, h);
        };
        // No credentials, a non-administrator's token, and a 64-character token that was never
        // issued are all refused alike with 403.
        expectPlainError(send({}), 403, "Forbidden");
        expectPlainError(send(user.auth()), 403, "Forbidden");
        expectPlainError(send({"Authorization: Bearer " + std::string(64, 'a')}), 403, "Forbidden");
        // Only the token decides: the administrator's token passes even with another user's
        // X-User-ID.
        EXPECT_EQ(send(adminOtherId).status, r.adminStatus);
        // The method check comes after the gate.
        expectPlainError(http().request(r.method == "GET" ? "POST" : "GET", r.path), 403, "Forbidden");
        // With the administrator's token the same wrong method reaches the method check and gets
        // 405.
        expectPlainError(http().request(r.method == "GET" ? "POST" : "GET", r.path, admin.auth()), 405,
                         "Method not allowed");
    }
    // The approval check and the donation account are open to every client.
    EXPECT_EQ(http().get("/api/admin/check-approval?report_id=1").status, 200);
    EXPECT_EQ(http().get("/api/system/bank-account").status, 200);
}

TEST_F(FundraisingTest, DonationAccountFallsBackToTheSeededBankAsAWhole) {
    const std::string seeded =
        R"({"account_holder":"มูลนิธิ Pawlert","bank_account":"123-4-56789-0","bank_name":"ธนาคารกรุงไทย",)"
        R"("qr_code_url":"https://pawlert.app/qr/pawlert.jpg"})";
    expectJsonAs(http().get("/api/system/bank-account"), 200, seeded);
    // The account route answers only GET; POST is refused with 405 in plain text.
    expectPlainError(http().request("POST", "/api/system/bank-account"), 405, "Method not allowed");

    // A value of nullopt stores SQL NULL, and any string is stored as given, including the empty
    // one.
    auto set = [&](const std::string& key, const std::optional<std::string>& value) {
        database().exec("UPDATE system_settings SET setting_value = ? WHERE setting_key = ?",
                        {value ? pawlert::sql::Param(*value) : pawlert::sql::Param(nullptr), key});
    };
    set("bank_account", "999");
    set("account_holder", "ใครก็ได้");
    set("bank_name", "");
    // An empty bank_name makes the whole reply the seeded values. The stored bank_account and
    // account_holder are ignored as well, rather than merged in.
    expectJsonAs(http().get("/api/system/bank-account"), 200, seeded);
    set("bank_name", std::nullopt);
    // A NULL bank_name falls back the same way.
    expectJsonAs(http().get("/api/system/bank-account"), 200, seeded);

    set("bank_name", "ธนาคารออมสิน");
    set("account_holder", "");
    set("qr_code_url", std::nullopt);
    // With a non-empty bank_name the stored values are used as they stand. An empty account_holder
    // stays empty, and a NULL qr_code_url comes back as "".
    expectJsonAs(http().get("/api/system/bank-account"), 200,
                 R"({"account_holder":"","bank_account":"999","bank_name":"ธนาคารออมสิน","qr_code_url":""})");
}

// Every read seeds the default settings again without touching stored ones: a deleted key
// is back with its default at once, a changed value stays.
TEST_F(FundraisingTest, DonationAccountRestoresDeletedDefaults) {
    // The first read seeds the four default settings, so the table can be compared next.
    ASSERT_EQ(http().get("/api/system/bank-account").status, 200);
    auto settings = [&] {
        return database().scalar(
            "SELECT GROUP_CONCAT(CONCAT_WS('=', setting_key, setting_value) ORDER BY setting_key SEPARATOR ' ; ')"
            " FROM system_settings");
    };
    const std::string seededRows =
        "account_holder=มูลนิธิ Pawlert ; bank_account=123-4-56789-0 ; bank_name=ธนาคารกรุงไทย ; "
        "qr_code_url=https://pawlert.app/qr/pawlert.jpg";
    ASSERT_EQ(settings(), seededRows);

    // Two keys are deleted and one is changed before the next read.
    database().exec("DELETE FROM system_settings WHERE setting_key IN ('qr_code_url', 'bank_account')");
    database().exec("UPDATE system_settings SET setting_value = 'ธนาคารออมสิน' WHERE setting_key = 'bank_name'");
    // The deleted keys come back with their defaults while the changed bank_name is kept, both in
    // the reply and in the table.
    expectJsonAs(http().get("/api/system/bank-account"), 200,
                 R"({"account_holder":"มูลนิธิ Pawlert","bank_account":"123-4-56789-0","bank_name":"ธนาคารออมสิน",)"
                 R"("qr_code_url":"https://pawlert.app/qr/pawlert.jpg"})");
    EXPECT_EQ(settings(),
              "account_holder=มูลนิธิ Pawlert ; bank_account=123-4-56789-0 ; bank_name=ธนาคารออมสิน ; "
              "qr_code_url=https://pawlert.app/qr/pawlert.jpg");

    // Every key gone: all four come back.
    database().exec("DELETE FROM system_settings");
    // With the table empty, the reply and the rows are again the four defaults.
    expectJsonAs(http().get("/api/system/bank-account"), 200,
                 R"({"account_holder":"มูลนิธิ Pawlert","bank_account":"123-4-56789-0","bank_name":"ธนาคารกรุงไทย",)"
                 R"("qr_code_url":"https://pawlert.app/qr/pawlert.jpg"})");
    EXPECT_EQ(settings(), seededRows);
}

// Derives from ApiTest, not ServiceTest, so SetUp starts no server and each test starts its own
// with startServer.
class DonationAccountSetupTest : public ApiTest {};

// The QR-code image lives on the configured host; a later start with another host keeps
// the seeded value.
TEST_F(DonationAccountSetupTest, QrCodeHostIsASetting) {
    ServerOptions options;
    options.env["QR_CODE_HOST"] = "qr.example.org";
    // QR_CODE_HOST replaces the host in the seeded qr_code_url.
    ASSERT_TRUE(startServer(options).ready());
    auto r = http().get("/api/system/bank-account");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("qr_code_url").as_string(), "https://qr.example.org/qr/pawlert.jpg");

    options.env["QR_CODE_HOST"] = "other.example.org";
    // startServer replaces the process but keeps the same test database. The qr_code_url seeded by
    // the first start is kept, and the new host is not written over it.
    ASSERT_TRUE(startServer(options).ready());
    EXPECT_EQ(boost::json::parse(http().get("/api/system/bank-account").body).at("qr_code_url").as_string(),
              "https://qr.example.org/qr/pawlert.jpg");
}

}  // namespace
}  // namespace apitest
