// Case sharing: the public link, the case card, and the stored share with its optional
// fundraising request.
#include <fmt/format.h>
#include <boost/json.hpp>

#include <utility>

#include "harness.hpp"

namespace apitest {
namespace {

// Fixture for share tests: it registers a sharer and a second account, then seeds an emergency
// report and a deceased report that both use id 12. This lets the report_type sent choose which
// table supplies the case card.
class ShareTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Stop when the base setup skipped or failed, so no accounts are registered against a
        // server that is not running.
        if (IsSkipped() || HasFailure()) return;
        sharer = registerAndLogin(http(), {.username = "sharer"});
        other = registerAndLogin(http(), {.username = "other"});
        // The emergency report is stored under user_id 1. OnlyTheReporterMayAskForFundraising
        // confirms that this is the sharer's id, which makes the sharer this case's reporter.
        database().exec(
            "INSERT INTO emergency_reports (report_id, user_id, case_code, animal_type, location_address, image_url)"
            " VALUES (12, 1, 'SOS-20240101-001', 'สุนัข', 'ถนนสุขุมวิท', '/uploads/e12.jpg')");
        // Same id as the emergency row, but with a different animal, location and image. The
        // assertions can therefore tell which table the handler read.
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, animal_type, location_address, image_url)"
            " VALUES (12, 1, 'แมว', 'ซอยรามคำแหง', '/uploads/body-retrieval/d12.jpg')");
    }

    // A share body for the sharer; extra members are appended as given.
    std::string body(const std::string& type, int reportId, const std::string& extra = "") {
        // Builds the request JSON. Any extra text goes straight after the platform member, so it
        // must begin with a comma. For example, body("emergency", 12) gives
        // {"user_id":N,"report_id":12,"report_type":"emergency","platform":"facebook"}.
        return "{\"user_id\":" + std::to_string(sharer.userId) + ",\"report_id\":" + std::to_string(reportId) +
               ",\"report_type\":" + jsonString(type) + ",\"platform\":\"facebook\"" + extra + "}";
    }
    // Every share posted through this helper carries the sharer's auth headers, whatever user_id
    // the body holds.
    Response share(const std::string& json) { return http().json("POST", "/api/share", json, sharer.auth()); }
    // The count comes back as text, so the tests compare it against strings such as "0".
    std::string shareCount() { return database().scalar("SELECT COUNT(*) FROM shared_cases"); }

    Account sharer, other;
};

// The reply is compared byte for byte, so the key order and the trailing newline are part of the
// contract. The description is built from the report's animal and location.
TEST_F(ShareTest, SharesAnEmergencyCaseAndStoresThePlainShare) {
    auto r = share(body("emergency", 12));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const std::string url = "https://pawlert.app/case/emergency/12";
    // The share URL appears twice, inside the case card and at the top level, and both copies are
    // the same string.
    EXPECT_EQ(r.body,
              "{\"case_card\":{\"animal\":\"สุนัข\",\"description\":\"พบสุนัข ที่ ถนนสุขุมวิท กรุณาช่วยเหลือด้วย\","
              "\"image_url\":\"/uploads/e12.jpg\",\"location\":\"ถนนสุขุมวิท\","
              "\"title\":\"🐾 ช่วยเหลือสัตว์ฉุกเฉิน - เคส #12\",\"url\":\"" +
                  url + "\"},\"message\":\"✅ แชร์เคสสำเร็จ!\",\"share_url\":\"" + url + "\"}\n");

    // CONCAT_WS drops NULL arguments, so COALESCE keeps the two approval columns visible as
    // 'null'. The empty field between two bars means the bank account is stored as an empty
    // string, not NULL. The goal defaults to 0.00.
    EXPECT_EQ(database().scalar(
                  "SELECT CONCAT_WS('|', user_id, report_id, report_type, share_platform, share_url, share_title,"
                  " share_description, share_image_url, is_fundraising, fundraising_goal, fundraising_bank_account,"
                  " is_approved, COALESCE(approved_by, 'null'), COALESCE(approved_at, 'null')) FROM shared_cases"),
              std::to_string(sharer.userId) + "|12|emergency|facebook|" + url +
                  "|🐾 ช่วยเหลือสัตว์ฉุกเฉิน - เคส #12|พบสุนัข ที่ ถนนสุขุมวิท กรุณาช่วยเหลือด้วย|/uploads/e12.jpg"
                  "|0|0.00||0|null|null");
    // The approval columns exist from the first share on.
    database().exec("UPDATE shared_cases SET is_approved = 1, approved_by = 1, approved_at = NOW()");
}

// After the table is dropped mid-run, the next share still succeeds and leaves exactly one row.
// MAX(report_type) over that single row proves it is the later deceased share.
TEST_F(ShareTest, TableDroppedWhileRunningIsMadeAgain) {
    ASSERT_EQ(share(body("emergency", 12)).status, 200);
    database().exec("DROP TABLE shared_cases");
    auto r = share(body("deceased", 12));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(database().scalar("SELECT CONCAT_WS('|', COUNT(*), MAX(report_type)) FROM shared_cases"), "1|deceased");
}

// The title is the same emergency-style title for both kinds. Only the animal, location, image and
// URL path come from the deceased report.
TEST_F(ShareTest, EveryKindButEmergencyReadsDeceasedReports) {
    auto r = share(body("deceased", 12));
    ASSERT_EQ(r.status, 200) << r.body;
    auto card = boost::json::parse(r.body).at("case_card");
    EXPECT_EQ(card.at("animal").as_string(), "แมว");
    EXPECT_EQ(card.at("location").as_string(), "ซอยรามคำแหง");
    EXPECT_EQ(card.at("image_url").as_string(), "/uploads/body-retrieval/d12.jpg");
    EXPECT_EQ(card.at("title").as_string(), "🐾 ช่วยเหลือสัตว์ฉุกเฉิน - เคส #12");
    EXPECT_EQ(card.at("url").as_string(), "https://pawlert.app/case/deceased/12");

    // "general" finds deceased report 12, then the kind column refuses it.
    auto general = share(body("general", 12));
    // The lookup succeeds, but storing "general" in the report_type column fails. The database
    // error text passes through in a 500 body.
    EXPECT_EQ(general.status, 500);
    EXPECT_TRUE(
        general.body.starts_with("Failed to share case: Error 1265 (01000): Data truncated for column "
                                 "'report_type'"))
        << general.body;
    // The single row is the earlier deceased share, so a failed insert adds nothing.
    EXPECT_EQ(shareCount(), "1");
}

// The goal is stored even when is_fundraising is false, and a decimal goal keeps its two places
// exactly. Both rows start unapproved.
TEST_F(ShareTest, FundraisingFieldsAreStoredWhateverTheFlag) {
    ASSERT_EQ(share(body("emergency", 12, R"(,"is_fundraising":false,"fundraising_goal":500)")).status, 200);
    ASSERT_EQ(
        share(body("emergency", 12,
                   R"(,"is_fundraising":true,"fundraising_goal":12345.67,"fundraising_bank_account":"123-4-56789-0")"))
            .status,
        200);
    // share_id order is insertion order, so the false-flag share comes first.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', is_fundraising, fundraising_goal,"
                                " fundraising_bank_account, is_approved) ORDER BY share_id SEPARATOR ' ; ')"
                                " FROM shared_cases"),
              "0|500.00||0 ; 1|12345.67|123-4-56789-0|0");
}

// Anyone may share a case; only its reporter may attach a fundraiser to it. The reporter is
// read from the report of the kind shared. Another user's fundraising share is refused
// before anything is stored, so nothing reaches the administrators' queue.
TEST_F(ShareTest, OnlyTheReporterMayAskForFundraising) {
    // An admin account is needed to read the pending-fundraising queue.
    Account admin = createAdminAndLogin(database(), http(), "boss");
    // Emergency report 20 belongs to the other account, so the sharer is not its reporter.
    database().exec(
        "INSERT INTO emergency_reports (report_id, user_id, animal_type, location_address, image_url)"
        " VALUES (20, ?, 'เต่า', 'คลอง', '/uploads/e20.jpg')",
        {other.userId});
    // Emergency report 12 stays the sharer's; deceased report 12 is someone else's.
    database().exec("UPDATE deceased_reports SET user_id = ? WHERE report_id = 12", {other.userId});
    // Guards the premise: if the seeded report were not the sharer's, the accepted fundraiser
    // further down would prove nothing.
    ASSERT_EQ(database().scalar("SELECT user_id FROM emergency_reports WHERE report_id = 12"),
              std::to_string(sharer.userId));
    const std::string fundraising = R"(,"is_fundraising":true,"fundraising_goal":900,"fundraising_bank_account":"111")";
    // The EXPECT inside the lambda records a bad status but still returns the body, so the
    // caller's own comparison runs as well.
    auto pendingShares = [&] {
        auto r = http().get("/api/admin/pending-fundraising", admin.auth());
        EXPECT_EQ(r.status, 200);
        return r.body;
    };

    // The sharer asks for a fundraiser on another user's report, once for each report kind.
    for (auto [type, reportId] : {std::pair{"emergency", 20}, std::pair{"deceased", 12}}) {
        SCOPED_TRACE(type);
        expectPlainError(share(body(type, reportId, fundraising)), 403, "Forbidden");
    }
    EXPECT_EQ(shareCount(), "0");
    // An empty queue is encoded as JSON null rather than an empty array.
    EXPECT_EQ(pendingShares(), "null\n");

    // A plain share stays open to everyone (goal and account stored as sent); the reporters'
    // own fundraisers are accepted and wait for review.
    ASSERT_EQ(share(body("emergency", 20, R"(,"is_fundraising":false,"fundraising_goal":900)")).status, 200);
    ASSERT_EQ(share(body("emergency", 12, fundraising)).status, 200);
    // The raw body is written by hand because body() always uses the sharer's id; this request
    // needs the other user's id and headers.
    auto own = http().json("POST", "/api/share",
                           "{\"user_id\":" + std::to_string(other.userId) +
                               R"(,"report_id":12,"report_type":"deceased","platform":"line")" + fundraising + "}",
                           other.auth());
    ASSERT_EQ(own.status, 200) << own.body;
    // In the format string, {0} is the sharer's id and {1} is the other user's id. All three rows
    // keep the goal of 900 that was sent.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', user_id, report_type, report_id, is_fundraising,"
                                " fundraising_goal) ORDER BY share_id SEPARATOR ' ; ') FROM shared_cases"),
              fmt::format("{0}|emergency|20|0|900.00 ; {0}|emergency|12|1|900.00 ; {1}|deceased|12|1|900.00",
                          sharer.userId, other.userId));
    // Only the two fundraising shares are queued; the plain share is not. Summing the user ids
    // checks that there is one share from each user without depending on the queue's order.
    auto pending = boost::json::parse(pendingShares()).as_array();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].at("user_id").as_int64() + pending[1].at("user_id").as_int64(), sharer.userId + other.userId);
}

TEST_F(ShareTest, MissingOrIncompleteCaseIsNotFound) {
    // Report 13 has a NULL image, which the handler treats as a missing case.
    database().exec(
        "INSERT INTO emergency_reports (report_id, user_id, animal_type, location_address, image_url)"
        " VALUES (13, 1, 'นก', 'ตลาด', NULL)");
    struct Case {
        const char* name;
        std::string type;
        int reportId;
    };
    // The cases only hold values, so inserting deceased report 14 after the array is built still
    // happens before any request is sent.
    const Case cases[] = {
        {"no such report", "emergency", 99},
        {"emergency id that only a deceased report has", "emergency", 14},
        {"NULL image", "emergency", 13},
        {"deceased id that only an emergency report has", "deceased", 13},
    };
    database().exec(
        "INSERT INTO deceased_reports (report_id, user_id, animal_type, location_address, image_url)"
        " VALUES (14, 1, 'แมว', 'ซอย', '/uploads/x.jpg')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlainError(share(body(c.type, c.reportId)), 404, "Case not found");
    }
    EXPECT_EQ(shareCount(), "0");
}

// Each refusal is checked for its status and its plain-text message.
TEST_F(ShareTest, RefusesBadRequestsWithoutStoring) {
    std::string id = std::to_string(sharer.userId);
    struct Case {
        const char* name;
        std::string body;
        Headers headers;
        long status;
        std::string message;
    };
    // Type mismatches give 400 before any identity check. A missing user_id or another user's id
    // gives 401. So does sending only X-User-ID without a token.
    const Case cases[] = {
        {"empty body", "", sharer.auth(), 400, "Invalid request body"},
        {"not JSON", "{\"user_id\":", sharer.auth(), 400, "Invalid request body"},
        {"report id as text", "{\"user_id\":" + id + R"(,"report_id":"12","report_type":"emergency"})", sharer.auth(),
         400, "Invalid request body"},
        {"goal as text", body("emergency", 12, R"(,"fundraising_goal":"500")"), sharer.auth(), 400,
         "Invalid request body"},
        {"no user id", R"({"report_id":12,"report_type":"emergency"})", sharer.auth(), 401, "Unauthorized"},
        {"another user's id",
         "{\"user_id\":" + std::to_string(other.userId) + R"(,"report_id":12,"report_type":"emergency"})",
         sharer.auth(), 401, "Unauthorized"},
        {"no token", body("emergency", 12), {"X-User-ID: " + id}, 401, "Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlainError(http().json("POST", "/api/share", c.body, c.headers), c.status, c.message);
    }
    // GET on the share endpoint is refused with 405.
    expectPlainError(http().get("/api/share", sharer.auth()), 405, "Method not allowed");
    EXPECT_EQ(shareCount(), "0");

    // A platform longer than its column fails the insert.
    auto r = share("{\"user_id\":" + id + R"(,"report_id":12,"report_type":"emergency","platform":")" +
                   std::string(51, 'p') + "\"}");
    // Fifty-one characters overflow the share_platform column. The insert fails with error 1406,
    // and the count below shows nothing was stored.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(
        r.body.starts_with("Failed to share case: Error 1406 (22001): Data too long for column "
                           "'share_platform'"))
        << r.body;
    EXPECT_EQ(shareCount(), "0");
}

TEST_F(ShareTest, LinkUsesTheConfiguredPublicSite) {
    ServerOptions options;
    options.env["PUBLIC_SITE_URL"] = "https://rescue.example.org";
    // Restarts the server with PUBLIC_SITE_URL set, and must see it ready before sharing. The
    // configured site then prefixes both the returned link and the stored share_url.
    ASSERT_TRUE(startServer(options).ready());
    auto r = share(body("emergency", 12));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("share_url").as_string(), "https://rescue.example.org/case/emergency/12");
    EXPECT_EQ(database().scalar("SELECT share_url FROM shared_cases"), "https://rescue.example.org/case/emergency/12");
}

}  // namespace
}  // namespace apitest
