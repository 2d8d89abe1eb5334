// Administrators' vetting of volunteer applications: the list of every record, approval
// and rejection with their state rules, and the input answers.
#include <boost/json.hpp>

#include "harness.hpp"

namespace apitest {
namespace {

const std::string kListPath = "/api/admin/volunteers";
const std::string kApprovePath = "/api/admin/volunteers/approve";
const std::string kRejectPath = "/api/admin/volunteers/reject";
// Stored and echoed when a rejection gives no usable reason in either field.
const std::string kDefaultReason = "ไม่ผ่านการพิจารณาคุณสมบัติ";

// Defaults for addVolunteer; tests override single fields with designated initializers.
struct VolunteerRow {
    std::string status = "pending";
    std::string createdAt = "2024-01-01 09:00:00";
    std::string tier = "basic";
    bool online = false;
    // Left unset it stores NULL, which state() shows as <NULL>.
    std::optional<std::string> reason{};
};

class VettingTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        admin = createAdminAndLogin(database(), http(), "admin1");
        // Later requests depend on this token, so an empty one stops the test here.
        ASSERT_FALSE(admin.token.empty());
    }

    // Creates a volunteer-role account with a fixed phone and a derived email, and returns its
    // user id.
    std::int64_t addUser(const std::string& username) {
        return database()
            .exec(
                "INSERT INTO users (username, full_name, email, phone, password_hash, role)"
                " VALUES (?, ?, ?, '0899999999', 'x', 'volunteer')",
                {username, "Full " + username, username + "@example.com"})
            .insertId;
    }
    // is_approved is derived from the status so the two columns agree; the fixed profile values
    // are the ones the list test expects to see in its output.
    std::int64_t addVolunteer(std::int64_t userId, const VolunteerRow& v) {
        return database()
            .exec(
                "INSERT INTO volunteers (user_id, id_card_image, tier_level, is_approved, application_status,"
                " rejection_reason, is_online, working_area, experience_years, experience_detail, can_emergency,"
                " can_body_retrieval, available_days, available_time, created_at)"
                " VALUES (?, '/uploads/card.png', ?, ?, ?, ?, ?, 'ลำพูน', 3, 'เคยช่วยแมว', 1, 0, 'จันทร์', 'เช้า', ?)",
                {userId, v.tier, v.status == "approved", v.status, v.reason, v.online, v.createdAt})
            .insertId;
    }
    Response post(const std::string& path, const std::string& body) {
        return http().json("POST", path, body, admin.auth());
    }
    std::string field(const std::string& name, std::int64_t volunteerId) {
        // The column name is pasted into the SQL, so only names written in the test code should be
        // passed.
        return database().scalar("SELECT " + name + " FROM volunteers WHERE volunteer_id = ?", {volunteerId});
    }
    // The decision columns: is_approved, application_status, tier_level, is_online, rejection_reason.
    std::string state(std::int64_t volunteerId) {
        // Joins the five columns with '|' and shows a NULL reason as <NULL>, for example
        // 1|approved|basic|0|<NULL>.
        return database().scalar(
            "SELECT CONCAT_WS('|', is_approved, application_status, tier_level, is_online,"
            " COALESCE(rejection_reason, '<NULL>')) FROM volunteers WHERE volunteer_id = ?",
            {volunteerId});
    }

    Account admin;
};

// ---------------------------------------------------------------- list

TEST_F(VettingTest, EmptyListAndAdministratorGate) {
    auto r = http().get(kListPath, admin.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"count\":0,\"success\":true,\"volunteers\":[]}\n");
    // Without admin auth the list is refused with a plain 403.
    expectPlainError(http().get(kListPath), 403, "Forbidden");
}

// Sorted by created_at descending: 03-01, 02-01, 01-01, then 2023-12-31; a record whose user_id
// has no account is left out even though its 2025 date is the newest, so the count is 4.
TEST_F(VettingTest, ListsEveryApplicationNewestFirst) {
    std::int64_t oldest = addVolunteer(addUser("pam"), {.createdAt = "2024-01-01 09:00:00"});
    std::int64_t newest = addVolunteer(addUser("abe"), {.status = "approved", .createdAt = "2024-03-01 09:00:00"});
    std::int64_t middle = addVolunteer(addUser("rex"), {.status = "rejected", .createdAt = "2024-02-01 09:00:00"});
    // Empty columns read as their defaults.
    std::int64_t bareUser =
        database().exec("INSERT INTO users (username, email, password_hash) VALUES ('bare', 'b@x.th', 'x')").insertId;
    // Only user_id and created_at are set, so tier and status come from the column defaults, basic
    // and pending.
    std::int64_t bare =
        database()
            .exec("INSERT INTO volunteers (user_id, created_at) VALUES (?, '2023-12-31 23:59:59')", {bareUser})
            .insertId;
    // A record without an account is not listed.
    addVolunteer(99999, {.createdAt = "2025-01-01 00:00:00"});

    auto r = http().get(kListPath, admin.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("count").as_int64(), 4);
    const auto& list = v.at("volunteers").as_array();
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::int64_t> order;
    for (const auto& e : list) order.push_back(e.at("volunteer_id").as_int64());
    EXPECT_EQ(order, (std::vector<std::int64_t>{newest, middle, oldest, bare}));

    // Read back as text so it can be spliced into the expected JSON.
    std::string pamId = database().scalar("SELECT user_id FROM users WHERE username = 'pam'");
    // Keys follow the select order rather than sorted order, and the 1/0 flags come back as
    // booleans; rejection_reason, is_approved and is_online are not part of a list entry.
    EXPECT_EQ(boost::json::serialize(list[2]),
              R"({"volunteer_id":)" + std::to_string(oldest) + R"(,"user_id":)" + pamId +
                  R"(,"username":"pam","full_name":"Full pam","email":"pam@example.com","phone":"0899999999",)"
                  R"("id_card_image":"/uploads/card.png","working_area":"ลำพูน","experience_years":3,)"
                  R"("experience_detail":"เคยช่วยแมว","can_emergency":true,"can_body_retrieval":false,)"
                  R"("available_days":"จันทร์","available_time":"เช้า","tier_level":"basic",)"
                  R"("application_status":"pending","created_at":"2024-01-01T09:00:00Z"})");
    // NULL text columns read as empty strings and the NULL year count reads as 0.
    EXPECT_EQ(boost::json::serialize(list[3]),
              R"({"volunteer_id":)" + std::to_string(bare) + R"(,"user_id":)" + std::to_string(bareUser) +
                  R"(,"username":"bare","full_name":"","email":"b@x.th","phone":"","id_card_image":"",)"
                  R"("working_area":"","experience_years":0,"experience_detail":"","can_emergency":false,)"
                  R"("can_body_retrieval":false,"available_days":"","available_time":"","tier_level":"basic",)"
                  R"("application_status":"pending","created_at":"2023-12-31T23:59:59Z"})");
}

// On an installation whose created_at allows NULL, a record without it fails the whole list,
// naming the column by its place in the select list.
TEST_F(VettingTest, RecordWithoutCreationTimeFailsTheList) {
    // A single NULL date fails the whole list with 500, even though pam's row is valid; index 16
    // is the zero-based position of created_at among the select's columns.
    database().exec("ALTER TABLE volunteers MODIFY created_at DATETIME NULL");
    addVolunteer(addUser("pam"), {});
    database().exec("INSERT INTO volunteers (user_id, created_at) VALUES (?, NULL)", {addUser("abe")});
    expectPlainError(http().get(kListPath, admin.auth()), 500,
                     "อ่านข้อมูลใบสมัครไม่สำเร็จ: sql: Scan error on column index 16, name \"created_at\":"
                     " converting NULL is unsupported");
}

// ---------------------------------------------------------------- decisions

TEST_F(VettingTest, ApprovalStateRules) {
    std::int64_t pamUser = addUser("pam");
    // Starts pending, expert and online to show that approval resets the tier and the
    // availability.
    std::int64_t pending = addVolunteer(pamUser, {.tier = "expert", .online = true});
    auto r = post(kApprovePath, "{\"volunteer_id\":" + std::to_string(pending) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Approval resets tier_level to basic and reports next_step training.
    EXPECT_EQ(r.body, R"({"application_status":"approved","is_approved":true,"message":"อนุมัติอาสาสมัครเรียบร้อยแล้ว",)"
                      R"("next_step":"training","success":true,"tier_level":"basic","user_id":)" +
                          std::to_string(pamUser) + R"(,"volunteer_id":)" + std::to_string(pending) + "}\n");
    EXPECT_EQ(state(pending), "1|approved|basic|0|<NULL>");

    // An approved record is refused and left exactly as it is.
    database().exec("UPDATE volunteers SET is_online = 1, tier_level = 'expert' WHERE volunteer_id = ?", {pending});
    expectPlainError(post(kApprovePath, "{\"volunteer_id\":" + std::to_string(pending) + "}"), 409,
                     "อาสาสมัครรายนี้ได้รับการอนุมัติแล้ว");
    EXPECT_EQ(state(pending), "1|approved|expert|1|<NULL>");

    // A rejected record may be approved; its old reason stays.
    std::int64_t rejected =
        addVolunteer(addUser("rex"), {.status = "rejected", .tier = "operational", .reason = "เอกสารไม่ชัด"});
    ASSERT_EQ(post(kApprovePath, "{\"volunteer_id\":" + std::to_string(rejected) + "}").status, 200);
    EXPECT_EQ(state(rejected), "1|approved|basic|0|เอกสารไม่ชัด");
    EXPECT_EQ(database().scalar("SELECT role FROM users WHERE user_id = ?", {pamUser}), "volunteer");
}

TEST_F(VettingTest, RejectionReasonAndRepeatedRejection) {
    std::int64_t user = addUser("pam");
    // Starts approved and online, so rejection is shown to work on an approved record; each case
    // rejects the same row again and is accepted every time, overwriting the reason.
    std::int64_t id = addVolunteer(user, {.status = "approved", .tier = "operational", .online = true});
    const std::string idText = std::to_string(id);
    struct Case {
        std::string members, stored;
    };
    // reason wins when non-empty; otherwise rejection_reason is used; whitespace is kept
    // untrimmed; null or both empty gives the default reason.
    const Case cases[] = {
        {R"("reason":"ขาดเอกสาร","rejection_reason":"อื่น ๆ")", "ขาดเอกสาร"},
        {R"("reason":"","rejection_reason":"รูปไม่ชัด")", "รูปไม่ชัด"},
        {R"("rejection_reason":"ไม่ครบ")", "ไม่ครบ"},
        {R"("reason":"   ")", "   "},
        {R"("reason":null)", kDefaultReason},
        {R"("reason":"","rejection_reason":"")", kDefaultReason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        auto r = post(kRejectPath, "{\"volunteer_id\":" + idText + "," + c.members + "}");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"application_status":"rejected","is_approved":false,"message":"ปฏิเสธใบสมัครอาสาสมัครแล้ว",)"
                          R"("reason":")" +
                              c.stored + R"(","success":true,"user_id":)" + std::to_string(user) +
                              R"(,"volunteer_id":)" + idText + "}\n");
        // Rejection clears is_approved and is_online but keeps tier_level as operational.
        EXPECT_EQ(state(id), "0|rejected|operational|0|" + c.stored);
    }
}

TEST_F(VettingTest, DecisionInputAnswers) {
    addVolunteer(addUser("pam"), {});
    struct Case {
        std::string body;
        long status;
        std::string message;
    };
    // A zero, negative or missing id gives one 400 message; a string id, a fractional id or a
    // non-JSON body gives another; a well-formed id with no record gives 404.
    const Case cases[] = {
        {R"({"volunteer_id":0})", 400, "ไม่พบ Volunteer ID"},    {R"({"volunteer_id":-3})", 400, "ไม่พบ Volunteer ID"},
        {R"({"reason":"x"})", 400, "ไม่พบ Volunteer ID"},        {R"({"volunteer_id":"1"})", 400, "ข้อมูลไม่ถูกต้อง"},
        {R"({"volunteer_id":1.5})", 400, "ข้อมูลไม่ถูกต้อง"},        {"not json", 400, "ข้อมูลไม่ถูกต้อง"},
        {R"({"volunteer_id":99999})", 404, "ไม่พบข้อมูลอาสาสมัคร"},
    };
    for (const std::string& path : {kApprovePath, kRejectPath}) {
        SCOPED_TRACE(path);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.body);
            expectPlainError(post(path, c.body), c.status, c.message);
        }
        // Both decision routes accept only POST.
        expectPlainError(http().get(path, admin.auth()), 405, "Method not allowed");
    }
    expectPlainError(post(kListPath, "{}"), 405, "Method not allowed");
    // The table holds only pam's row, which every refused request left pending and offline.
    EXPECT_EQ(database().scalar("SELECT CONCAT(application_status, is_online) FROM volunteers"), "pending0");
}

// A rejected volunteer goes offline at once and cannot come back online.
TEST_F(VettingTest, RejectingAnOnlineVolunteerEndsAvailability) {
    // Runs through the real API: apply, approve, then go online, so the rejection must undo the
    // state that the volunteer set up for themselves.
    Account vera = registerAndLogin(http(), {.username = "vera", .role = "volunteer"});
    auto applied = http().json("POST", "/api/volunteer/register", R"({"id_card_image":"card.png"})", vera.auth());
    ASSERT_EQ(applied.status, 200) << applied.body;
    std::string id = std::to_string(boost::json::parse(applied.body).at("volunteer_id").as_int64());
    ASSERT_EQ(post(kApprovePath, "{\"volunteer_id\":" + id + "}").status, 200);
    // toggle-online flips the flag from its starting value of 0 to 1.
    auto online = http().request("POST", "/api/volunteer/toggle-online", vera.auth());
    ASSERT_EQ(online.status, 200) << online.body;
    ASSERT_EQ(field("is_online", std::stoll(id)), "1");

    ASSERT_EQ(post(kRejectPath, "{\"volunteer_id\":" + id + "}").status, 200);
    EXPECT_EQ(field("is_online", std::stoll(id)), "0");
    // After rejection the toggle is refused with 403 because the volunteer is no longer approved.
    expectPlainError(http().request("POST", "/api/volunteer/toggle-online", vera.auth()), 403,
                     "บัญชีอาสาสมัครยังไม่ได้รับการอนุมัติจาก Admin");
}

}  // namespace
}  // namespace apitest
