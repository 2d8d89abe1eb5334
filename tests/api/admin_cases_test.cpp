// Dashboard statistics and case oversight: the eleven counters, the list of cases of both
// kinds and one case in full.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "harness.hpp"

namespace apitest {
namespace {

const std::string kStats = "/api/admin/dashboard-stats";
const std::string kCases = "/api/admin/sos-cases";
const std::string kDetail = "/api/admin/sos-cases/detail";

// The expected case object, members in name order.
struct Case {
    // The defaults describe a case whose optional columns are NULL: empty text, zero coordinates,
    // and an emergency report that is still pending.
    std::string animal = "";
    int volunteerId = 0;
    std::string code;
    std::string createdAt;
    std::string image = "";
    std::string description = "";
    std::string injury = "";
    std::string address = "";
    // The coordinates are kept as text so each one goes into the JSON exactly as the service
    // prints it, such as 13.75 or 0, with no float formatting.
    std::string lat = "0", lng = "0";
    std::string province = "";
    int reportId = 0;
    std::string type = "emergency";
    std::string severity = "";
    std::string status = "pending";
    std::int64_t userId = 0;
    std::string userName = "", userPhone = "";
    std::string volunteerName = "", volunteerPhone = "";

    // Members are written in name order to match the service's reply. String values are inserted
    // without escaping, so no field may hold a quote or a backslash.
    std::string json() const {
        return fmt::format(
            R"({{"animal_type":"{}","assigned_volunteer_id":{},"case_code":"{}","created_at":"{}","image_url":"{}",)"
            R"("injury_description":"{}","injury_type":"{}","location_address":"{}","location_lat":{},"location_lng":{},)"
            R"("province":"{}","report_id":{},"report_type":"{}","severity_level":"{}","status":"{}","user_id":{},)"
            R"("user_name":"{}","user_phone":"{}","volunteer_name":"{}","volunteer_phone":"{}"}})",
            animal, volunteerId, code, createdAt, image, description, injury, address, lat, lng, province, reportId,
            type, severity, status, userId, userName, userPhone, volunteerName, volunteerPhone);
    }
};

// Joins the case objects with commas and appends count, which is always the number of cases given.
// An empty vector yields {"cases":[],"count":0,"success":true}.
std::string list(const std::vector<Case>& cases) {
    std::string out = R"({"cases":[)";
    for (std::size_t i = 0; i < cases.size(); ++i) out += (i ? "," : "") + cases[i].json();
    return out + fmt::format(R"(],"count":{},"success":true}})", cases.size());
}

class AdminCasesTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // If the base set-up was skipped or failed, there is no service to log into, so no
        // administrator is made.
        if (IsSkipped() || HasFailure()) return;
        admin = createAdminAndLogin(database(), http(), "boss");
    }
    // Every request sent this way carries the credentials of the administrator made in SetUp.
    Response get(const std::string& path) { return http().get(path, admin.auth()); }
    // Reduces a list reply to one token per case: the kind's initial, the id and the status, each
    // token followed by a space. An emergency 3 in progress becomes "e3:in_progress ". The
    // trailing space is why callers append " " to the GROUP_CONCAT text they compare against.
    std::string ids(const Response& r) {
        std::string out;
        boost::json::value reply = boost::json::parse(r.body);
        for (const auto& c : reply.at("cases").as_array())
            out += fmt::format("{}{}:{} ", c.at("report_type").as_string().c_str()[0], c.at("report_id").as_int64(),
                               c.at("status").as_string().c_str());
        return out;
    }
    Account admin;
};

// The one user counted is the administrator made in SetUp. With no reports, the detail lookup
// answers 404 and passes the driver's no-rows text through.
TEST_F(AdminCasesTest, FreshInstallationGivesZerosAndNoCases) {
    expectJson(get(kStats), 200,
               R"({"stats":{"approved_fundraising":0,"approved_volunteers":0,"completed_sos":0,"in_progress_sos":0,)"
               R"("pending_fundraising":0,"pending_sos":0,"pending_training":0,"pending_volunteers":0,"total_sos":0,)"
               R"("total_users":1,"total_volunteers":0},"success":true})");
    expectJson(get(kCases), 200, R"({"cases":[],"count":0,"success":true})");
    expectPlainError(get(kDetail + "?report_id=1"), 404, "Case not found: sql: no rows in result set");
}

TEST_F(AdminCasesTest, StatsCountEachState) {
    Account reporter = registerAndLogin(http(), {.username = "reporter"});
    // The user ids 11 to 14 belong to no account; only application_status matters here. That gives
    // four volunteers, two pending and one approved.
    database().exec(
        "INSERT INTO volunteers (user_id, application_status) VALUES (11, 'pending'), (12, 'pending'),"
        " (13, 'approved'), (14, 'rejected')");
    // There are six emergency reports: two pending and one completed. total_sos is 6, so the two
    // deceased reports added below count in no SOS figure.
    database().exec(fmt::format(
        "INSERT INTO emergency_reports (report_id, user_id, status, animal_type, location_address, image_url) VALUES"
        " (1, {0}, 'pending', 'a', 'b', 'c'), (2, {0}, 'assigned', 'a', 'b', 'c'), (3, {0}, 'in_progress', 'a', 'b', "
        "'c'),"
        " (4, {0}, 'completed', 'a', 'b', 'c'), (5, {0}, 'accepted', 'a', 'b', 'c'), (6, {0}, 'pending', 'a', 'b', "
        "'c')",
        reporter.userId));  // the reporter's own reports: only a reporter may ask for a fundraiser
    database().exec("INSERT INTO deceased_reports (user_id, status) VALUES (1, 'pending'), (1, 'completed')");
    // Three quiz results, two of them pending, give pending_training 2.
    database().exec(
        "INSERT INTO volunteer_quiz_results (volunteer_id, training_id, approval_status) VALUES"
        " (1, 1, 'pending'), (1, 2, 'pending'), (1, 3, 'approved')");
    // fmt writes the bool report != 3 as true or false, so reports 1 and 2 are shared as
    // fundraisers and report 3 is shared plainly.
    for (int report : {1, 2, 3}) {
        auto r = http().json("POST", "/api/share",
                             fmt::format(R"({{"user_id":{},"report_id":{},"report_type":"emergency","platform":"x",)"
                                         R"("is_fundraising":{}}})",
                                         reporter.userId, report, report != 3),
                             reporter.auth());
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Approving share 1 makes approved_fundraising 1. total_users becomes 2: the administrator and
    // the reporter.
    ASSERT_EQ(http()
                  .json("POST", "/api/admin/approve-fundraising",
                        fmt::format(R"({{"share_id":1,"admin_id":{}}})", admin.userId), admin.auth())
                  .status,
              200);
    // Every method reaches the handler.
    expectJson(http().request("DELETE", kStats, admin.auth()), 200,
               R"({"stats":{"approved_fundraising":1,"approved_volunteers":1,"completed_sos":1,"in_progress_sos":2,)"
               R"("pending_fundraising":2,"pending_sos":2,"pending_training":2,"pending_volunteers":2,"total_sos":6,)"
               R"("total_users":2,"total_volunteers":4},"success":true})");
}

// Adds two emergency and three deceased reports with fixed times, plus the expected case object
// for each. Emergency 3 and deceased 3 share both their id and their created_at, which lets the
// tie order and the choice of kind be checked.
class AdminCaseListTest : public AdminCasesTest {
protected:
    void SetUp() override {
        AdminCasesTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        reporter = registerAndLogin(http(), {.username = "reporter", .fullName = "ผู้แจ้ง", .phone = "0811111111"});
        Account vol = registerAndLogin(http(), {.username = "vol", .fullName = "อาสา", .phone = "0822222222"});
        // The assigned_volunteer_id column and the case object both hold the volunteer row's
        // generated id, not the account id.
        volunteerId =
            database()
                .exec("INSERT INTO volunteers (user_id, application_status) VALUES (?, 'approved')", {vol.userId})
                .insertId;
        // Report 5 names user 777, who has no account, so its user name and phone come back empty.
        // Every optional column of report 5 stays NULL.
        database().exec(
            "INSERT INTO emergency_reports (report_id, user_id, case_code, animal_type, injury_type, "
            "injury_description,"
            " severity_level, location_lat, location_lng, location_address, province, image_url, status,"
            " assigned_volunteer_id, created_at) VALUES"
            " (3, ?, 'SOS-20240301-0001', 'สุนัข', 'ถูกรถชน', 'ขาหลัง', 'high', 13.75, 100.5, 'ถนน 3', 'กรุงเทพมหานคร',"
            "  '/uploads/e3.jpg', 'in_progress', ?, '2024-03-01 10:00:00'),"
            " (5, 777, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'pending', NULL,"
            "  '2024-03-02 08:00:00')",
            {reporter.userId, volunteerId});
        // Deceased 12345 has an animal but no volunteer and no place. Deceased 42 has no optional
        // value at all.
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, animal_type, location_lat, location_lng,"
            " location_address, province, image_url, notes, status, assigned_volunteer_id, created_at) VALUES"
            " (3, ?, 'แมว', 13.5, 100.25, 'ซอย 3', 'เชียงใหม่', '/uploads/d3.jpg', 'ใต้สะพาน', 'assigned', ?,"
            "  '2024-03-01 10:00:00'),"
            " (42, ?, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'pending', NULL, '2024-02-01 09:00:00'),"
            " (12345, ?, 'นก', NULL, NULL, NULL, NULL, NULL, NULL, 'completed', NULL, '2024-01-01 09:00:00')",
            {reporter.userId, volunteerId, reporter.userId, reporter.userId});

        emergency3 = {.animal = "สุนัข",
                      .volunteerId = int(volunteerId),
                      .code = "SOS-20240301-0001",
                      .createdAt = "2024-03-01 10:00:00",
                      .image = "/uploads/e3.jpg",
                      .description = "ขาหลัง",
                      .injury = "ถูกรถชน",
                      .address = "ถนน 3",
                      .lat = "13.75",
                      .lng = "100.5",
                      .province = "กรุงเทพมหานคร",
                      .reportId = 3,
                      .severity = "high",
                      .status = "in_progress",
                      .userId = reporter.userId,
                      .userName = "ผู้แจ้ง",
                      .userPhone = "0811111111",
                      .volunteerName = "อาสา",
                      .volunteerPhone = "0822222222"};
        // No code stored, no severity, and a reporter without an account.
        emergency5 = {
            .code = "SOS-5", .createdAt = "2024-03-02 08:00:00", .reportId = 5, .severity = "moderate", .userId = 777};
        // A deceased case maps notes to injury_description and always carries the same injury_type
        // text. It shows an empty province and severity, even though deceased 3 stores a province.
        deceased3 = {.animal = "แมว",
                     .volunteerId = int(volunteerId),
                     .code = "BR-0003",
                     .createdAt = "2024-03-01 10:00:00",
                     .image = "/uploads/d3.jpg",
                     .description = "ใต้สะพาน",
                     .injury = "จัดการซากสัตว์",
                     .address = "ซอย 3",
                     .lat = "13.5",
                     .lng = "100.25",
                     .reportId = 3,
                     .type = "deceased",
                     .status = "assigned",
                     .userId = reporter.userId,
                     .userName = "ผู้แจ้ง",
                     .userPhone = "0811111111",
                     .volunteerName = "อาสา",
                     .volunteerPhone = "0822222222"};
        // Deceased codes are "BR-" followed by the id padded to four digits: 42 gives BR-0042 and
        // 3 gives BR-0003.
        deceased42 = {.code = "BR-0042",
                      .createdAt = "2024-02-01 09:00:00",
                      .injury = "จัดการซากสัตว์",
                      .reportId = 42,
                      .type = "deceased",
                      .userId = reporter.userId,
                      .userName = "ผู้แจ้ง",
                      .userPhone = "0811111111"};
        // An id longer than the padding keeps every digit.
        deceased12345 = {.animal = "นก",
                         .code = "BR-12345",
                         .createdAt = "2024-01-01 09:00:00",
                         .injury = "จัดการซากสัตว์",
                         .reportId = 12345,
                         .type = "deceased",
                         .status = "completed",
                         .userId = reporter.userId,
                         .userName = "ผู้แจ้ง",
                         .userPhone = "0811111111"};
    }
    Account reporter;
    std::int64_t volunteerId = 0;
    Case emergency3, emergency5, deceased3, deceased42, deceased12345;
};

TEST_F(AdminCaseListTest, ListsBothKindsNewestFirst) {
    // Emergency 3 and deceased 3 share their second and their id: the kinds in name order.
    const std::string all = list({emergency5, deceased3, emergency3, deceased42, deceased12345});
    // Cases come newest created_at first: emergency 5 from March 2 leads, and deceased 42 and
    // 12345 close the list.
    expectJson(get(kCases), 200, all);
    // "all", an empty status and a POST without a query each return every case.
    expectJson(get(kCases + "?status=all"), 200, all);
    expectJson(get(kCases + "?status="), 200, all);
    expectJson(http().request("POST", kCases, admin.auth()), 200, all);
    // Filtering keeps the newest-first order: emergency 5, then deceased 42.
    expectJson(get(kCases + "?status=pending"), 200, list({emergency5, deceased42}));
    expectJson(get(kCases + "?status=assigned"), 200, list({deceased3}));
    // An unknown status matches nothing and answers count 0, not an error.
    expectJson(get(kCases + "?status=archived"), 200, list({}));
}

TEST_F(AdminCaseListTest, DetailFindsTheKind) {
    Case asOther = emergency3;
    // A report_type of other reads the emergency row but echoes "other" back as report_type.
    asOther.type = "other";
    struct Query {
        std::string query;
        std::string body;
    };
    // "%2B42" decodes to "+42", which parses as 42. Report 5 exists only as an emergency, so it is
    // found without a report_type.
    const Query cases[] = {
        {"report_id=3", deceased3.json()},  // both kinds have a report 3: the deceased one
        {"report_id=3&report_type=emergency", emergency3.json()},
        {"report_id=3&report_type=deceased", deceased3.json()},
        {"report_id=3&report_type=other", asOther.json()},
        {"report_id=5", emergency5.json()},
        {"report_id=42", deceased42.json()},
        {"report_id=12345", deceased12345.json()},
        {"report_id=%2B42", deceased42.json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        expectJson(get(kDetail + "?" + c.query), 200, R"({"case":)" + c.body + R"(,"success":true})");
    }
    struct Failure {
        std::string query;
        long status;
        std::string message;
    };
    // A leading space ("%203") or a value beyond the 64-bit range is rejected as invalid rather
    // than trimmed or clamped. Asking for report_type emergency does not fall back to deceased 42.
    const Failure failures[] = {
        {"", 400, "Missing report_id"},
        {"report_id=", 400, "Missing report_id"},
        {"report_id=abc", 400, "Invalid report_id"},
        {"report_id=%203", 400, "Invalid report_id"},
        {"report_id=99999999999999999999", 400, "Invalid report_id"},
        {"report_id=4", 404, "Case not found: sql: no rows in result set"},
        {"report_id=42&report_type=emergency", 404, "Case not found: sql: no rows in result set"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.query);
        expectPlainError(get(kDetail + "?" + f.query), f.status, f.message);
    }
    // PUT is served the same as GET.
    EXPECT_EQ(http().request("PUT", kDetail + "?report_id=42", admin.auth()).status, 200);
}

// On an installation whose columns allow NULL: a NULL status shows and filters as "pending",
// and a case without a reporter id cannot be shown.
TEST_F(AdminCaseListTest, NullStatusIsPendingAndUnreadableRowsAreLeftOut) {
    // Making status and user_id nullable reproduces an installation whose columns allow NULL.
    database().exec("ALTER TABLE emergency_reports MODIFY status VARCHAR(20) NULL, MODIFY user_id INT NULL");
    database().exec("UPDATE emergency_reports SET status = NULL WHERE report_id = 3");
    database().exec("INSERT INTO emergency_reports (report_id, user_id, created_at) VALUES (8, NULL, '2024-05-01')");
    Case nullStatus = emergency3;
    nullStatus.status = "pending";
    // Emergency 3, now with a NULL status, keeps its place between emergency 5 and deceased 42 and
    // passes the pending filter.
    expectJson(get(kCases + "?status=pending"), 200, list({emergency5, nullStatus, deceased42}));
    // Row 8 is the newest case, yet it is missing from the list because its NULL user_id cannot be
    // read.
    expectJson(get(kCases), 200, list({emergency5, deceased3, nullStatus, deceased42, deceased12345}));
    // The detail of row 8 gives the scan error for column index 3, user_id, after the "Case not
    // found: " prefix.
    expectPlainError(get(kDetail + "?report_id=8"), 404,
                     "Case not found: sql: Scan error on column index 3, name \"user_id\": converting NULL is "
                     "unsupported");
}

// A case that cannot be read is left out of the list, and its detail names the first NULL
// column by its place in the select list (both kinds share it).
TEST_F(AdminCaseListTest, UnreadableCaseDetailNamesItsFirstNullColumn) {
    for (std::string_view table : {"emergency_reports", "deceased_reports"})
        database().exec(fmt::format("ALTER TABLE {} MODIFY user_id INT NULL, MODIFY created_at DATETIME NULL", table));
    // Report 22 has both columns NULL, but its error names user_id at index 3: the scan stops at
    // the first unreadable column in select order.
    database().exec(
        "INSERT INTO emergency_reports (report_id, user_id, created_at) VALUES"
        " (20, NULL, '2024-05-01'), (21, 777, NULL), (22, NULL, NULL)");
    database().exec("INSERT INTO deceased_reports (report_id, user_id, created_at) VALUES (30, 777, NULL)");
    // created_at is index 19 in both kinds, so the two select lists place it at the same position.
    const std::string userId = R"(sql: Scan error on column index 3, name "user_id": converting NULL is unsupported)";
    const std::string createdAt =
        R"(sql: Scan error on column index 19, name "created_at": converting NULL is unsupported)";
    struct Failure {
        std::string query;
        std::string error;
    };
    const Failure failures[] = {
        {"report_id=20", userId},
        {"report_id=21", createdAt},
        {"report_id=22", userId},
        {"report_id=30", createdAt},
        {"report_id=30&report_type=deceased", createdAt},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.query);
        expectPlainError(get(kDetail + "?" + f.query), 404, "Case not found: " + f.error);
    }
    // None of reports 20, 21, 22 or 30 is listed, so the list equals the fixture's.
    expectJson(get(kCases), 200, list({emergency5, deceased3, emergency3, deceased42, deceased12345}));
}

// The list is the newest 200 of both kinds together, whatever their mix.
TEST_F(AdminCasesTest, ListIsTheNewestTwoHundredOfBothKinds) {
    // 180 emergency reports seven minutes apart and 150 deceased reports five minutes apart make
    // 330 cases, so the 200 limit takes effect. The emergency reports reach later times, up to
    // 1260 minutes against 750, so the newest 200 are mostly emergency reports.
    database().exec(
        "INSERT INTO emergency_reports (report_id, user_id, status, created_at)"
        " SELECT seq, 1, IF(seq % 3 = 0, 'completed', 'pending'), '2024-01-01' + INTERVAL seq * 7 MINUTE"
        " FROM seq_1_to_180");
    database().exec(
        "INSERT INTO deceased_reports (report_id, user_id, status, created_at)"
        " SELECT seq, 1, IF(seq % 2 = 0, 'completed', 'pending'), '2024-01-01' + INTERVAL seq * 5 MINUTE"
        " FROM seq_1_to_150");
    // The same list by a plain sort of every case.
    auto expected = [&](const std::string& where) {
        // Times collide where 7a equals 5b. For example, emergency 5 and deceased 7 both fall at
        // 35 minutes, and id DESC puts deceased 7 first; the service must break ties the same way.
        return database().scalar(
            "SELECT GROUP_CONCAT(CONCAT(LEFT(t, 1), id, ':', s) ORDER BY c DESC, id DESC, t SEPARATOR ' ') FROM"
            " (SELECT * FROM (SELECT report_id AS id, 'emergency' AS t, status AS s, created_at AS c FROM "
            "emergency_reports"
            "  UNION ALL SELECT report_id, 'deceased', status, created_at FROM deceased_reports) x " +
            where + " ORDER BY c DESC, id DESC, t LIMIT 200) y");
    };
    auto r = get(kCases);
    ASSERT_EQ(r.status, 200);
    // The unfiltered list holds exactly 200 entries, which must be the first 200 of the plain
    // sort.
    EXPECT_EQ(boost::json::parse(r.body).at("count").as_int64(), 200);
    EXPECT_EQ(ids(r), expected("") + " ");
    // The completed cases are 60 emergency reports (seq divisible by 3) plus 75 deceased reports
    // (even seq), 135 in all. This checks that the filter runs before the limit: taking 200 first
    // and filtering afterwards would lose the older completed cases.
    EXPECT_EQ(ids(get(kCases + "?status=completed")), expected("WHERE s = 'completed'") + " ");
}

TEST_F(AdminCasesTest, AdministratorGate) {
    Account user = registerAndLogin(http(), {.username = "plain"});
    // Pairs the administrator's bearer token with a plain user's X-User-ID.
    const Headers adminOtherId = {"Authorization: Bearer " + admin.token, "X-User-ID: " + std::to_string(user.userId)};
    for (const std::string& path : {kStats, kCases, kDetail + "?report_id=1"}) {
        SCOPED_TRACE(path);
        // Every route answers 403 Forbidden, POST included, when a request has no credentials, a
        // plain user's credentials, or only the administrator's X-User-ID header.
        expectPlainError(http().get(path), 403, "Forbidden");
        expectPlainError(http().request("POST", path), 403, "Forbidden");
        expectPlainError(http().get(path, user.auth()), 403, "Forbidden");
        expectPlainError(http().get(path, {"X-User-ID: " + std::to_string(admin.userId)}), 403, "Forbidden");
        // The bearer token decides access: a mismatched X-User-ID does not block the
        // administrator.
        EXPECT_NE(http().get(path, adminOtherId).status, 403);
    }
}

}  // namespace
}  // namespace apitest
