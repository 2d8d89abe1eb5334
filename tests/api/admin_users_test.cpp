// Administrators' oversight of accounts: the user list by role and one user's emergency
// reports; and the administrator gate of every oversight route.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin_oversight.hpp"

namespace apitest {
namespace {

// Fixture of the user list and history tests: it writes accounts and emergency reports straight
// into the tables, with any column left NULL, and calls the two routes with the administrator's
// headers.
class AdminUsersTest : public AdminOversightTest {
protected:
    // Columns of one account to insert; a std::nullopt member is stored as SQL NULL, which is how
    // the tests reach rows with no role, phone, name, verification or image.
    struct UserRow {
        std::string username;
        std::optional<std::string> role = "user";
        std::string createdAt = "2024-01-01 09:00:00";
        std::optional<std::string> phone = "0811111111";
        std::optional<std::string> fullName = "ชื่อ เต็ม";
        std::optional<int> verified = 1;
        std::optional<std::string> image = "/uploads/u.png";
    };
    // The e-mail is derived as "<username>@example.com" and the password hash is a fixed 'x', so
    // the e-mail and hash columns are never NULL; returns the new user_id.
    std::int64_t addUser(const UserRow& u) {
        return database()
            .exec(
                "INSERT INTO users (username, full_name, email, phone, password_hash, role, profile_image,"
                " is_verified, created_at) VALUES (?, ?, ?, ?, 'x', ?, ?, ?, ?)",
                {u.username, u.fullName, u.username + "@example.com", u.phone, u.role, u.image, u.verified,
                 u.createdAt})
            .insertId;
    }
    // Columns of one emergency report; userId has no default and must be set. The address holds
    // '<' and '>' so the replies show how the service writes them.
    struct ReportRow {
        std::int64_t userId;
        std::string createdAt = "2024-02-01 10:00:00";
        std::optional<std::string> caseCode = "SOS-20240201-0001";
        std::optional<std::string> animal = "สุนัข";
        std::optional<std::string> description = "ขาหัก";
        std::optional<std::string> address = "ถนน <1>";
        std::optional<std::string> province = "ลำปาง";
        std::string status = "pending";
    };
    // The injury type is fixed in the statement; only the listed columns vary. Returns the new
    // report_id, which the expected replies embed.
    std::int64_t addReport(const ReportRow& r) {
        return database()
            .exec(
                "INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, injury_description,"
                " location_address, province, status, created_at) VALUES (?, ?, ?, 'ถูกรถชน', ?, ?, ?, ?, ?)",
                {r.userId, r.caseCode, r.animal, r.description, r.address, r.province, r.status, r.createdAt})
            .insertId;
    }
    // The query is appended as given, so it must start with "?" and be URL-encoded already.
    Response users(const std::string& query = "") { return call("GET", "/api/admin/users" + query); }
    Response history(const std::string& query) { return call("GET", "/api/admin/users/history" + query); }
    // Usernames of the reply's "users" array in reply order; boost::json throws if the body is not
    // JSON or has no "users" member, which fails the test.
    static std::vector<std::string> usernames(const Response& r) {
        auto body = boost::json::parse(r.body);
        std::vector<std::string> out;
        for (const auto& u : body.at("users").as_array()) out.emplace_back(u.at("username").as_string());
        return out;
    }
};

// ---------------------------------------------------------------- the gate

// Every oversight route is refused without an administrator's token, whatever X-User-ID
// claims, and is decided by the token alone.
TEST_F(AdminUsersTest, GateOfEveryOversightRoute) {
    // Accounts made through the registration route, so their tokens are real but carry no
    // administrator role.
    Account vol = registerAndLogin(http(), {.username = "vol", .role = "volunteer"});
    Account plain = registerAndLogin(http(), {.username = "plain"});
    // A header that claims the administrator's id without proving it.
    const std::string adminId = "X-User-ID: " + std::to_string(admin.userId);
    struct Case {
        std::string name;
        Headers headers;
        long status;
    };
    // Only the last case carries the administrator's token, and it pairs it with the volunteer's
    // id, so a 200 there shows the X-User-ID header is not what grants access.
    const std::vector<Case> cases = {
        {"no token", {}, 403},
        {"administrator's X-User-ID without a token", {adminId}, 403},
        {"a volunteer's token", vol.auth(), 403},
        {"a user's token claiming the administrator", {adminId, "Authorization: Bearer " + plain.token}, 403},
        {"an unknown token", {adminId, "Authorization: Bearer " + std::string(64, 'a')}, 403},
        {"the administrator's token with another X-User-ID",
         {"X-User-ID: " + std::to_string(vol.userId), "Authorization: Bearer " + admin.token},
         200},
    };
    // The history path carries a valid user_id so that a request that gets past the gate is not
    // refused for its input instead.
    for (const std::string path :
         {"/api/admin/users", "/api/admin/users/history?user_id=1", "/api/admin/reports", "/api/admin/performance"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(path + ": " + c.name);
            auto r = http().get(path, c.headers);
            // Refusals must carry the plain "Forbidden" body; the one allowed case checks the
            // status only, since each route answers with its own body.
            if (c.status == 403)
                expectPlainError(r, 403, "Forbidden");
            else
                EXPECT_EQ(r.status, c.status) << r.body;
        }
        // The gate comes before the method check.
        SCOPED_TRACE(path + ": POST without a token");
        // POST to the performance route would otherwise get 405, so a 403 here shows the token is
        // checked first.
        expectPlainError(http().request("POST", path), 403, "Forbidden");
    }
}

// ---------------------------------------------------------------- the user list

TEST_F(AdminUsersTest, ListsAccountsNewestFirstWithTheirColumns) {
    // Expected order is boss, ann, bob: the administrator's account comes first in the reply, and
    // ann (03-05) is newer than bob (03-04 23:59:59).
    std::int64_t ann = addUser({.username = "ann", .createdAt = "2024-03-05 07:08:09"});
    // NULL role, verification and image read as their defaults.
    std::int64_t bob = addUser({.username = "bob",
                                .role = std::nullopt,
                                .createdAt = "2024-03-04 23:59:59",
                                .verified = std::nullopt,
                                .image = std::nullopt});
    // Missing a phone, or a name: not listed and not counted.
    addUser({.username = "nophone", .createdAt = "2024-03-06 00:00:00", .phone = std::nullopt});
    // Both skipped rows are newer than ann, yet the count stays 3, so they are dropped by the
    // query itself and not by any limit.
    addUser({.username = "noname", .createdAt = "2024-03-06 00:00:00", .fullName = std::nullopt});

    // Any method reaches the list.
    for (const std::string method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        auto r = http().request(method, "/api/admin/users", admin.auth());
        // The administrator's created_at is read back from the database because it is set when the
        // fixture creates the account.
        expectJson(r, 200,
                   fmt::format(R"({{"count":3,"success":true,"users":[)"
                               R"({{"created_at":"{}","email":"boss@example.com","full_name":"boss",)"
                               R"("is_verified":false,"phone":"","profile_image":"","role":"admin",)"
                               R"("user_id":{},"username":"boss"}},)"
                               R"({{"created_at":"2024-03-05 07:08:09","email":"ann@example.com",)"
                               R"("full_name":"ชื่อ เต็ม","is_verified":true,"phone":"0811111111",)"
                               R"("profile_image":"/uploads/u.png","role":"user","user_id":{},"username":"ann"}},)"
                               R"({{"created_at":"2024-03-04 23:59:59","email":"bob@example.com",)"
                               R"("full_name":"ชื่อ เต็ม","is_verified":false,"phone":"0811111111",)"
                               R"("profile_image":"","role":"user","user_id":{},"username":"bob"}}]}})",
                               database().scalar("SELECT created_at FROM users WHERE user_id = ?", {admin.userId}),
                               admin.userId, ann, bob));
    }
}

TEST_F(AdminUsersTest, RoleFilterComparesTheStoredRole) {
    // Creation times descend u1, nullrole, v1, admin2, and the administrator's account comes
    // before all of them in the expected lists.
    addUser({.username = "u1", .role = "user", .createdAt = "2024-01-03 00:00:00"});
    addUser({.username = "nullrole", .role = std::nullopt, .createdAt = "2024-01-02 00:00:00"});
    addUser({.username = "v1", .role = "volunteer", .createdAt = "2024-01-01 00:00:00"});
    addUser({.username = "admin2", .role = "admin", .createdAt = "2023-12-31 00:00:00"});

    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // The last query decodes to x' OR '1'='1 and matches no account, so the role parameter is
    // compared as a value.
    const std::vector<Case> cases = {
        {"", {"boss", "u1", "nullrole", "v1", "admin2"}},
        {"?role=all", {"boss", "u1", "nullrole", "v1", "admin2"}},
        {"?role=admin", {"boss", "admin2"}},
        {"?role=user", {"u1"}},  // a NULL role is listed as "user" but not matched by it
        {"?role=volunteer", {"v1"}},
        {"?role=ALL", {}},  // only exactly "all" means everyone
        {"?role=x'%20OR%20'1'='1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = users(c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(usernames(r), c.expected);
        // The count member must equal the number of listed users for every filter.
        EXPECT_EQ(boost::json::parse(r.body).at("count").as_int64(), std::int64_t(c.expected.size()));
    }
    // An unknown role is not an error: 200 with an empty list and count 0.
    expectJson(users("?role=nobody"), 200, R"({"count":0,"success":true,"users":[]})");
}

// seq_1_to_510 is a MariaDB sequence table giving one row per number 1 to 510; the 2030 date puts
// all of them ahead of the administrator.
TEST_F(AdminUsersTest, AtMostFiveHundredNewestWithStableTies) {
    // 510 accounts all created in the same second: the newest ids come first.
    database().exec(
        "INSERT INTO users (username, full_name, email, phone, password_hash, role, created_at)"
        " SELECT CONCAT('bulk', seq), 'Bulk', CONCAT('bulk', seq, '@example.com'), '0800000000', 'x', 'user',"
        " '2030-01-01 00:00:00' FROM seq_1_to_510");
    auto r = users();
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body);
    // The list is capped at 500 and count reports the capped length, not the 511 accounts that
    // exist.
    EXPECT_EQ(v.at("count").as_int64(), 500);
    const auto& list = v.at("users").as_array();
    ASSERT_EQ(list.size(), 500u);
    // Strictly descending ids show the tie on created_at is broken by id, newest first.
    for (std::size_t i = 1; i < list.size(); ++i)
        ASSERT_GT(list[i - 1].at("user_id").as_int64(), list[i].at("user_id").as_int64()) << i;
    EXPECT_EQ(list.front().at("username").as_string(), "bulk510");
    // Rows were numbered in insertion order, so the 500 highest ids are bulk510 down to 510 - 500
    // + 1 = bulk11.
    EXPECT_EQ(list.back().at("username").as_string(), "bulk11");
}

// ---------------------------------------------------------------- one user's history

TEST_F(AdminUsersTest, HistoryListsTheUsersEmergencyReportsNewestFirst) {
    std::int64_t ann = addUser({.username = "ann"});
    std::int64_t other = addUser({.username = "other"});
    // Expected order: tieHigh, tieLow (same second, higher id first), then older.
    std::int64_t older = addReport({.userId = ann, .createdAt = "2024-02-01 10:00:00"});
    // Two reports of one second: the higher id first.
    std::int64_t tieLow = addReport({.userId = ann,
                                     .createdAt = "2024-02-02 08:00:00",
                                     .caseCode = "SOS-20240202-0001",
                                     .description = std::nullopt,
                                     .address = std::nullopt,
                                     .province = std::nullopt,
                                     .status = "completed"});
    std::int64_t tieHigh =
        addReport({.userId = ann, .createdAt = "2024-02-02 08:00:00", .caseCode = "SOS-20240202-0002"});
    // Not listed: without a case code or an animal, another reporter's, a deceased report.
    addReport({.userId = ann, .createdAt = "2024-02-03 00:00:00", .caseCode = std::nullopt});
    addReport({.userId = ann, .createdAt = "2024-02-03 00:00:00", .caseCode = "SOS-X", .animal = std::nullopt});
    addReport({.userId = other, .caseCode = "SOS-OTHER"});
    // A deceased report of the same user, which the history must not include.
    database().exec("INSERT INTO deceased_reports (user_id, animal_type, created_at) VALUES (?, 'แมว', NOW())", {ann});

    for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        expectJson(http().request(method, "/api/admin/users/history?user_id=" + std::to_string(ann), admin.auth()), 200,
                   fmt::format(R"({{"count":3,"reports":[)"
                               R"({{"animal_type":"สุนัข","case_code":"SOS-20240202-0002",)"
                               R"("created_at":"2024-02-02 08:00:00","injury_description":"ขาหัก",)"
                               R"("location_address":"ถนน \u003c1\u003e","province":"ลำปาง","report_id":{},)"
                               R"("status":"pending"}},)"
                               R"({{"animal_type":"สุนัข","case_code":"SOS-20240202-0001",)"
                               R"("created_at":"2024-02-02 08:00:00","injury_description":"",)"
                               R"("location_address":"","province":"","report_id":{},"status":"completed"}},)"
                               R"({{"animal_type":"สุนัข","case_code":"SOS-20240201-0001",)"
                               R"("created_at":"2024-02-01 10:00:00","injury_description":"ขาหัก",)"
                               R"("location_address":"ถนน \u003c1\u003e","province":"ลำปาง","report_id":{},)"
                               R"("status":"pending"}}],"success":true}})",
                               tieHigh, tieLow, older));
    }
}

TEST_F(AdminUsersTest, HistoryInputs) {
    // Reply for an accepted id with no listed reports.
    const std::string empty = R"({"count":0,"reports":[],"success":true})";
    struct Case {
        std::string query;
        long status;
        std::string answer;  // the plain-text message, or the JSON body
    };
    // "%205" decodes to " 5", so a leading space is refused rather than skipped. 2147483648 is one
    // past the 32-bit range and 9223372036854775807 is the 64-bit maximum; both are accepted. The
    // administrator has no reports, so its own id also gives the empty reply.
    const std::vector<Case> cases = {
        {"", 400, "Missing user_id"},
        {"?user_id=", 400, "Missing user_id"},
        {"?user_id=abc", 400, "Invalid user_id"},
        {"?user_id=%205", 400, "Invalid user_id"},
        {"?user_id=1.5", 400, "Invalid user_id"},
        // Beyond the 64-bit range of an id: refused, not wrapped around.
        {"?user_id=99999999999999999999", 400, "Invalid user_id"},
        {"?user_id=-99999999999999999999", 400, "Invalid user_id"},
        // Accepted numbers that name nobody.
        {"?user_id=-3", 200, empty},
        {"?user_id=0", 200, empty},
        {"?user_id=2147483648", 200, empty},
        {"?user_id=9223372036854775807", 200, empty},
        {"?user_id=" + std::to_string(admin.userId), 200, empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Accepted inputs are compared as JSON; refusals as a plain-text message with the given
        // status.
        if (c.status == 200)
            expectJson(history(c.query), 200, c.answer);
        else
            expectPlainError(history(c.query), c.status, c.answer);
    }
}

}  // namespace
}  // namespace apitest
