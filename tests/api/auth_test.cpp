// Registration and login over HTTP, with the stored rows checked in the database.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"

namespace apitest {
namespace {

const std::string kLoginFailed = "❌ ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง";

std::string loginBody(const std::string& user, const std::string& password) {
    return "{\"username\":" + jsonString(user) + ",\"password\":" + jsonString(password) + "}";
}

bool isToken(const std::string& t) { return std::regex_match(t, std::regex("[0-9a-f]{64}")); }

using RegisterTest = ServiceTest;

TEST_F(RegisterTest, CreatesAccountAndRepliesWithItsId) {
    struct Case {
        const char* name;
        std::string body;
        std::string username;
        std::string replyFullName;  // as it appears in the JSON text
        std::string role;
    };
    const Case cases[] = {
        {"role absent",
         R"({"username":"u1","full_name":"สมชาย ใจดี","email":"u1@example.com","phone":"0811111111","password":"pass111"})",
         "u1", "สมชาย ใจดี", "user"},
        {"role empty",
         R"({"username":"u2","full_name":"A","email":"u2@example.com","phone":"1","password":"p","role":""})", "u2",
         "A", "user"},
        {"volunteer",
         R"({"username":"u3","full_name":"Tom <&> ทอม","email":"u3@example.com","phone":"1","password":"p","role":"volunteer"})",
         "u3", R"(Tom \u003c\u0026\u003e ทอม)", "volunteer"},
        {"role null, text after the object",
         R"({"username":"u5","full_name":"C","email":"u5@example.com","phone":"1","password":"p","role":null} trailing)",
         "u5", "C", "user"},
        {"member names in other letter case",
         R"({"Username":"u4","FULL_NAME":"B","Email":"u4@example.com","PHONE":"1","Password":"p","extra":1})", "u4",
         "B", "user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http().json("POST", "/api/register", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        std::string id = database().scalar("SELECT user_id FROM users WHERE username = ?", {c.username});
        EXPECT_EQ(r.body, "{\"full_name\":\"" + c.replyFullName + "\",\"message\":\"สมัครสมาชิกสำเร็จ!\",\"role\":\"" +
                              c.role + "\",\"success\":true,\"user_id\":" + id + "}\n");
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(database().scalar("SELECT role FROM users WHERE user_id = ?", {id}), c.role);
    }
}

TEST_F(RegisterTest, StoresPasswordOnlyAsSaltedHash) {
    registerUser(http(), {.username = "h1", .password = "samepass"});
    registerUser(http(), {.username = "h2", .password = "samepass"});
    auto rows = database().exec("SELECT password_hash FROM users ORDER BY user_id");
    ASSERT_EQ(rows.rows.size(), 2u);
    for (const auto& row : rows.rows) {
        EXPECT_NE(row.str(0), "samepass");
        EXPECT_TRUE(row.str(0).starts_with("$argon2id$")) << row.str(0);
    }
    EXPECT_NE(rows.rows[0].str(0), rows.rows[1].str(0)) << "same password, same hash: no salt";
}

TEST_F(RegisterTest, RefusesBadRequests) {
    registerUser(http(), {.username = "taken", .email = "taken@example.com"});
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        long status;
        std::string message;
    };
    const std::string wrongRole = "ประเภทบัญชีไม่ถูกต้อง";
    const std::string incomplete = "กรุณากรอกข้อมูลให้ครบถ้วน";
    const std::string duplicate = "ชื่อผู้ใช้หรืออีเมลนี้ถูกใช้งานแล้ว";
    const Case cases[] = {
        {"GET", "GET", "", 405, "Method not allowed"},
        {"PUT", "PUT", registerBody({.username = "m1"}), 405, "Method not allowed"},
        {"method in lower case", "post", registerBody({.username = "m2"}), 405, "Method not allowed"},
        {"broken JSON", "POST", "{\"username\":", 400, "Invalid request body"},
        {"empty body", "POST", "", 400, "Invalid request body"},
        {"number for text", "POST", R"({"username":5,"full_name":"a","email":"e","phone":"1","password":"p"})", 400,
         "Invalid request body"},
        {"role Volunteer", "POST", registerBody({.username = "r1", .role = "Volunteer"}), 400, wrongRole},
        {"role admin", "POST", registerBody({.username = "r2", .role = "admin"}), 400, wrongRole},
        {"bad role and missing fields", "POST", R"({"role":"admin"})", 400, wrongRole},
        {"missing phone", "POST", R"({"username":"f1","full_name":"a","email":"f1@x","password":"p"})", 400,
         incomplete},
        {"empty password", "POST", registerBody({.username = "f2", .password = ""}), 400, incomplete},
        {"empty object", "POST", "{}", 400, incomplete},
        {"username taken", "POST", registerBody({.username = "taken", .email = "new@example.com"}), 409, duplicate},
        {"email taken", "POST", registerBody({.username = "fresh", .email = "taken@example.com"}), 409, duplicate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r =
            c.body.empty() ? http().request(c.method, "/api/register") : http().json(c.method, "/api/register", c.body);
        expectPlainError(r, c.status, c.message);
    }
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM users"), "1");
}

// Login takes a user name or an e-mail address, so a new account may not answer to a name
// that already logs another one in, whichever column holds it.
TEST_F(RegisterTest, RefusesALoginNameOfAnotherAccount) {
    registerUser(http(), {.username = "somchai", .email = "somchai@example.com"});
    struct Case {
        const char* name;
        NewUser user;
    };
    const Case cases[] = {
        {"e-mail is another's user name", {.username = "other1", .email = "somchai"}},
        {"user name is another's e-mail", {.username = "somchai@example.com", .email = "other2@example.com"}},
        {"e-mail differs only in letter case", {.username = "other3", .email = "SomChai@Example.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlainError(http().json("POST", "/api/register", registerBody(c.user)), 409, "ชื่อผู้ใช้หรืออีเมลนี้ถูกใช้งานแล้ว");
    }
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM users"), "1");
}

// Two registrations of one name at once. A transaction of the test holds that name in the
// users table (an insert it never commits), so both requests pass the service's check for a
// taken name and then wait at their own insert; once it rolls back, one insert wins and the
// other is answered as a taken name (not as a database error).
TEST_F(RegisterTest, ConcurrentRegistrationsOfOneNameGiveOneAccountAndOneDuplicateReply) {
    pawlert::sql::Tx hold = now(database().db().begin());
    ASSERT_TRUE(hold.ok()) << hold.error();
    ASSERT_TRUE(now(hold.execute("INSERT INTO users (username, full_name, email, phone, password_hash)"
                                 " VALUES ('racer', 'Holder', 'holder@example.com', '1', 'x')"))
                    .ok());
    Response replies[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            Http client(server());
            replies[i] =
                client.json("POST", "/api/register",
                            registerBody({.username = "racer", .email = fmt::format("racer{}@example.com", i)}));
        });
    auto waiting = [&] {
        return database().scalar(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE db = DATABASE() AND state = 'Update'"
            " AND info LIKE 'INSERT INTO users%'");
    };
    for (int tries = 0; tries < 200 && waiting() != "2"; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waiting(), "2");
    now(hold.rollback());
    for (auto& t : threads) t.join();

    int winner = replies[0].status == 200 ? 0 : 1;
    EXPECT_EQ(replies[winner].status, 200) << replies[winner].body;
    expectPlainError(replies[1 - winner], 409, "ชื่อผู้ใช้หรืออีเมลนี้ถูกใช้งานแล้ว");
    EXPECT_EQ(database().scalar("SELECT email FROM users WHERE username = 'racer'"),
              fmt::format("racer{}@example.com", winner));
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM users"), "1");
}

using LoginTest = ServiceTest;

// A token past its expiry is refused, whether this process has never seen it or holds it in
// its cache from an earlier request (the cache keeps a token no longer than it is valid).
TEST_F(LoginTest, TokensPastTheirExpiryAreRefused) {
    registerUser(http(), {.username = "brief"});
    Account expired = login(http(), "brief", "secret123");
    Account expiring = login(http(), "brief", "secret123");
    Account lasting = login(http(), "brief", "secret123");
    ASSERT_TRUE(startServer().ready());  // a new process: no token in its cache
    const std::string setExpiry =
        "UPDATE session_tokens SET expires_at = UTC_TIMESTAMP() + INTERVAL ? SECOND WHERE token_hash = SHA2(?, 256)";
    database().exec(setExpiry, {-1, expired.token});
    database().exec(setExpiry, {3, expiring.token});

    {
        SCOPED_TRACE("expired");
        expectPlainError(http().get("/api/profile", expired.auth()), 400, "Invalid user_id");
    }
    ASSERT_EQ(http().get("/api/profile", expiring.auth()).status, 200);  // now in the cache
    std::string left = database().scalar(
        "SELECT TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), expires_at) FROM session_tokens"
        " WHERE token_hash = SHA2(?, 256)",
        {expiring.token});
    std::this_thread::sleep_for(std::chrono::microseconds(std::stoll(left)) + std::chrono::milliseconds(200));
    expectPlainError(http().get("/api/profile", expiring.auth()), 400, "Invalid user_id");
    EXPECT_EQ(http().get("/api/profile", lasting.auth()).status, 200);
}

TEST_F(LoginTest, ByUserNameOrEmailWithNewToken) {
    std::int64_t id = registerUser(http(), {.username = "nok",
                                            .fullName = "นก บิน",
                                            .email = "nok@example.com",
                                            .password = "pass123",
                                            .role = "volunteer"});
    for (const char* name : {"nok", "nok@example.com"}) {
        SCOPED_TRACE(name);
        auto r = http().json("POST", "/api/login", loginBody(name, "pass123"));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        std::string token = std::string(boost::json::parse(r.body).at("token").as_string());
        EXPECT_TRUE(isToken(token)) << token;
        EXPECT_EQ(r.body,
                  "{\"full_name\":\"นก บิน\",\"message\":\"เข้าสู่ระบบสำเร็จ!\",\"role\":\"volunteer\","
                  "\"success\":true,\"token\":\"" +
                      token + "\",\"user_id\":" + std::to_string(id) + "}\n");
    }
}

TEST_F(LoginTest, EmptyStoredRoleReadsAsUser) {
    std::int64_t id = registerUser(http(), {.username = "norole"});
    database().exec("UPDATE users SET role = '' WHERE user_id = ?", {id});
    auto r = http().json("POST", "/api/login", loginBody("norole", "secret123"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("role").as_string(), "user");
    EXPECT_EQ(database().scalar("SELECT role FROM users WHERE user_id = ?", {id}), "");
}

TEST_F(LoginTest, FailuresDoNotTellWhetherTheAccountExists) {
    registerUser(http(), {.username = "kai", .password = "rightpass"});
    std::int64_t blank = registerUser(http(), {.username = "blank"});
    database().exec("UPDATE users SET password_hash = '' WHERE user_id = ?", {blank});
    // An account with a NULL name or role cannot log in, even with its password.
    std::int64_t noName = registerUser(http(), {.username = "noname"});
    database().exec("UPDATE users SET full_name = NULL WHERE user_id = ?", {noName});
    std::int64_t noRole = registerUser(http(), {.username = "norole"});
    database().exec("UPDATE users SET role = NULL WHERE user_id = ?", {noRole});
    struct Case {
        const char* name;
        std::string method, body;
        long status;
        std::string message;
    };
    const Case cases[] = {
        {"wrong password", "POST", loginBody("kai", "wrongpass"), 401, kLoginFailed},
        {"empty password", "POST", loginBody("kai", ""), 401, kLoginFailed},
        {"unknown user", "POST", loginBody("nobody", "rightpass"), 401, kLoginFailed},
        {"empty login name", "POST", loginBody("", "rightpass"), 401, kLoginFailed},
        {"empty stored password, empty password", "POST", loginBody("blank", ""), 401, kLoginFailed},
        {"empty stored password, a password", "POST", loginBody("blank", "secret123"), 401, kLoginFailed},
        {"NULL stored name", "POST", loginBody("noname", "secret123"), 401, kLoginFailed},
        {"NULL stored role", "POST", loginBody("norole", "secret123"), 401, kLoginFailed},
        {"GET", "GET", "", 405, "Method not allowed"},
        {"broken JSON", "POST", "not json", 400, "Invalid request body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.body.empty() ? http().request(c.method, "/api/login") : http().json(c.method, "/api/login", c.body);
        expectPlainError(r, c.status, c.message);
    }
}

// The median time of a few logins with these credentials, in milliseconds.
double medianLoginMs(Http& http, const std::string& user, const std::string& password) {
    std::vector<double> ms;
    for (int i = 0; i < 7; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = http.json("POST", "/api/login", loginBody(user, password));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(r.status, 401) << r.body;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The shortest time of one login, in milliseconds, for each of two sets of credentials. The
// logins alternate, so a busy moment on the machine falls on both alike, and the shortest time
// is the least disturbed by other work.
std::pair<double, double> fastestLoginsMs(Http& http, const std::pair<std::string, std::string>& a,
                                          const std::pair<std::string, std::string>& b) {
    auto once = [&](const std::pair<std::string, std::string>& who) {
        auto start = std::chrono::steady_clock::now();
        auto r = http.json("POST", "/api/login", loginBody(who.first, who.second));
        EXPECT_EQ(r.status, 401) << r.body;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    double fastA = 1e9, fastB = 1e9;
    for (int i = 0; i < 7; ++i) {  // below the per-account failure limit
        fastA = std::min(fastA, once(a));
        fastB = std::min(fastB, once(b));
    }
    return {fastA, fastB};
}

TEST_F(LoginTest, UnknownUserTakesAsLongAsAWrongPassword) {
    registerUser(http(), {.username = "kai", .password = "rightpass"});
    auto [wrong, unknown] = fastestLoginsMs(http(), {"kai", "wrongpass"}, {"nobody", "wrongpass"});
    // Both verify one password hash; without that an unknown user answers many times faster.
    EXPECT_GT(unknown, wrong / 2) << "wrong password " << wrong << " ms, unknown user " << unknown << " ms";
}

// Data from before e-mails were checked against user names: one account's e-mail is another
// account's user name. The user name decides, however the database orders the rows.
TEST_F(LoginTest, AUserNameMatchWinsOverAnotherAccountsEmail) {
    // Clear-text passwords, as older data may hold them; the older account comes first.
    database().exec(
        "INSERT INTO users (username, full_name, email, phone, password_hash) VALUES"
        " ('older', 'O', 'nok', '1', 'olderpass'), ('nok', 'N', 'nok@example.com', '1', 'nokpass1')");
    std::int64_t nok = std::stoll(database().scalar("SELECT user_id FROM users WHERE username = 'nok'"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login(http(), "nok", "nokpass1").userId, nok);
    expectPlainError(http().json("POST", "/api/login", loginBody("nok", "olderpass")), 401, kLoginFailed);
    EXPECT_NE(login(http(), "older", "olderpass").userId, nok);
}

// An installation made before blank e-mails were allowed more than once gets the new key at
// start-up, once.
TEST_F(LoginTest, InstallationWithTheOldEmailKeyIsUpgradedOnce) {
    const std::string upgraded =
        "table users: e-mail addresses are unique only when not blank (column email_key added)";
    std::int64_t before = registerUser(http(), {.username = "before", .email = "before@example.com"});
    database().exec(
        "ALTER TABLE users DROP INDEX uq_users_email, DROP INDEX idx_users_email, DROP COLUMN email_key,"
        " ADD UNIQUE KEY uq_users_email (email)");
    ASSERT_TRUE(startServer().ready());
    auto log = parseLog(server().stderrText());
    EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), upgraded), 1) << server().stderrText();

    // Two accounts without an e-mail; the kept one still logs in by its address.
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        Account a = registerAndLogin(http(), {.username = name});
        auto r = http().json("POST", "/api/profile/update", R"({"full_name":"no mail"})", a.auth());
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM users WHERE email = ''"), "2");
    EXPECT_EQ(login(http(), "before@example.com", "secret123").userId, before);
    expectPlainError(
        http().json("POST", "/api/register", registerBody({.username = "x", .email = "before@example.com"})), 409,
        "ชื่อผู้ใช้หรืออีเมลนี้ถูกใช้งานแล้ว");

    ASSERT_TRUE(startServer().ready());
    log = parseLog(server().stderrText());
    EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), upgraded), 0) << server().stderrText();
}

// An installation whose accounts share an e-mail address (its old key did not forbid it)
// cannot get the unique key yet: the service still finds accounts by name and address, says so
// at every start, and makes the key once the addresses differ.
TEST_F(LoginTest, SharedEmailsKeepTheKeyAwayButNotTheLogins) {
    const std::string notMade =
        "⚠️ upgrading users: unique key uq_users_email (email_key) not made: Error 1062 (23000): Duplicate entry "
        "'same@example.com' for key 'uq_users_email'";
    const std::string made = "table users: unique key uq_users_email made on email_key";
    registerUser(http(), {.username = "one", .email = "same@example.com"});
    registerUser(http(), {.username = "two", .email = "other@example.com"});
    database().exec("ALTER TABLE users DROP INDEX uq_users_email, DROP INDEX idx_users_email, DROP COLUMN email_key");
    database().exec("UPDATE users SET email = 'same@example.com' WHERE username = 'two'");
    auto count = [](const std::string& stderrText, const std::string& line) {
        auto log = parseLog(stderrText);
        return std::count(log.messages.begin(), log.messages.end(), line);
    };

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(startServer().ready());
        EXPECT_EQ(count(server().stderrText(), notMade), 1) << server().stderrText();
        EXPECT_NE(login(http(), "one", "secret123").userId, login(http(), "two", "secret123").userId);
        registerUser(http(), {.username = fmt::format("new{}", start), .email = fmt::format("new{}@example.com", start)});
        expectPlainError(
            http().json("POST", "/api/register", registerBody({.username = "x", .email = "same@example.com"})), 409,
            "ชื่อผู้ใช้หรืออีเมลนี้ถูกใช้งานแล้ว");
    }

    database().exec("UPDATE users SET email = 'two@example.com' WHERE username = 'two'");
    ASSERT_TRUE(startServer().ready());
    EXPECT_EQ(count(server().stderrText(), notMade), 0) << server().stderrText();
    EXPECT_EQ(count(server().stderrText(), made), 1) << server().stderrText();
    EXPECT_EQ(database().scalar("SELECT NON_UNIQUE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()"
                                " AND TABLE_NAME = 'users' AND INDEX_NAME = 'uq_users_email' AND COLUMN_NAME = 'email_key'"),
              "0");
}

TEST_F(LoginTest, EveryLoginAddsAnIndependentToken) {
    registerUser(http(), {.username = "twice"});
    auto first = login(http(), "twice", "secret123");
    auto second = login(http(), "twice", "secret123");
    EXPECT_TRUE(isToken(first.token)) << first.token;
    EXPECT_TRUE(isToken(second.token)) << second.token;
    EXPECT_NE(first.token, second.token);
    for (const auto* a : {&first, &second}) EXPECT_EQ(http().get("/api/profile", a->auth()).status, 200);
}

TEST_F(LoginTest, ClearTextPasswordIsReplacedByItsHash) {
    std::int64_t id = registerUser(http(), {.username = "legacy"});
    database().exec("UPDATE users SET password_hash = 'plain123' WHERE user_id = ?", {id});

    expectPlainError(http().json("POST", "/api/login", loginBody("legacy", "plain12")), 401, kLoginFailed);
    EXPECT_EQ(database().scalar("SELECT password_hash FROM users WHERE user_id = ?", {id}), "plain123");

    auto a = login(http(), "legacy", "plain123");
    EXPECT_EQ(a.userId, id);
    std::string stored = database().scalar("SELECT password_hash FROM users WHERE user_id = ?", {id});
    EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;

    // The next login verifies against the hash.
    EXPECT_EQ(login(http(), "legacy", "plain123").userId, id);
    expectPlainError(http().json("POST", "/api/login", loginBody("legacy", "plain124")), 401, kLoginFailed);
    // The stored hash itself is not a password.
    expectPlainError(http().json("POST", "/api/login", loginBody("legacy", stored)), 401, kLoginFailed);
}

TEST_F(LoginTest, TokensSurviveRestart) {
    auto a = registerAndLogin(http(), {.username = "stays"});
    ASSERT_EQ(http().get("/api/profile", a.auth()).status, 200);
    ASSERT_TRUE(startServer().ready());  // a new process on the same database
    auto r = http().get("/api/profile", a.auth());
    EXPECT_EQ(r.status, 200) << r.body;
}

// A token deleted from the table (by another process, or by hand) stops working once this
// process checks its cached tokens again, here after a second.
TEST_F(LoginTest, ADeletedTokenStopsWorkingWithinTheRecheckInterval) {
    ServerOptions options;
    options.env = {{"TOKEN_RECHECK_SECONDS", "1"}};
    ASSERT_TRUE(startServer(options).ready());
    registerUser(http(), {.username = "gone"});
    Account deleted = login(http(), "gone", "secret123");
    Account kept = login(http(), "gone", "secret123");
    ASSERT_EQ(http().get("/api/profile", deleted.auth()).status, 200);  // now in the cache

    database().exec("DELETE FROM session_tokens WHERE token_hash = SHA2(?, 256)", {deleted.token});
    auto start = std::chrono::steady_clock::now();
    Response r;
    do {
        r = http().get("/api/profile", deleted.auth());
        if (r.status == 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (r.status == 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expectPlainError(r, 400, "Invalid user_id");
    EXPECT_LT(waited, 2.5) << "refused only after " << waited << " s";
    EXPECT_EQ(http().get("/api/profile", kept.auth()).status, 200);
}

// ---------------------------------------------------------------- login throttling

const std::string kTooManyLogins = "❌ เข้าสู่ระบบผิดพลาดหลายครั้งเกินไป กรุณาลองใหม่ภายหลัง";

class LoginThrottleTest : public ApiTest {
protected:
    // Starts the server with these limits (unset ones keep their defaults) and registers
    // "kai" (password "rightpass") and "nok" (password "nokpass1").
    void start(std::map<std::string, std::string> env = {}) {
        ServerOptions options;
        options.env = std::move(env);
        ASSERT_TRUE(startServer(options).ready());
        kai = registerUser(http(), {.username = "kai", .email = "kai@example.com", .password = "rightpass"});
        registerUser(http(), {.username = "nok", .password = "nokpass1"});
    }
    Response attempt(const std::string& name, const std::string& password) {
        return http().json("POST", "/api/login", loginBody(name, password));
    }
    // n wrong passwords for name, each refused as a wrong password.
    void fail(const std::string& name, int n) {
        for (int i = 0; i < n; ++i) expectPlainError(attempt(name, "wrongpass"), 401, kLoginFailed);
    }
    // Refused as throttled, with the whole seconds to wait, between 1 and maxWait.
    void expectThrottled(const Response& r, long maxWait) {
        expectPlainError(r, 429, kTooManyLogins);
        std::string wait = r.header("Retry-After");
        ASSERT_TRUE(std::regex_match(wait, std::regex("[1-9][0-9]*"))) << "Retry-After: " << wait;
        EXPECT_LE(std::stol(wait), maxWait);
    }
    std::int64_t kai = 0;
};

// Ten wrong passwords for an account, by its user name and its e-mail address together, or
// for a name no account has; the eleventh attempt is refused without verifying a password,
// even with the right one, under every name of the account and every spelling the login
// query takes for the same name.
TEST_F(LoginThrottleTest, RefusesAttemptsPastTheAccountLimitWithoutVerifying) {
    start();
    if (HasFailure()) return;
    double wrongMs = medianLoginMs(http(), "nok", "wrongpass");  // 7 failures for "nok"
    fail("kai", 5);
    fail("KAI@example.com", 5);
    fail("nobody", 10);

    struct Case {
        const char* name;
        std::string login, password;
    };
    const Case cases[] = {
        {"wrong password", "kai", "wrongpass"},
        {"right password", "kai", "rightpass"},
        {"the account's e-mail address", "kai@example.com", "rightpass"},
        {"other letter case", "KAI", "rightpass"},
        {"accent and trailing spaces", "kaí  ", "rightpass"},
        {"name no account has", "nobody", "wrongpass"},
        {"that name in other letter case", "NoBody", "wrongpass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t0 = std::chrono::steady_clock::now();
        auto r = attempt(c.login, c.password);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        expectThrottled(r, 900);
        // Verifying a password is what makes a failed login slow.
        EXPECT_LT(ms, wrongMs / 3) << "throttled reply " << ms << " ms, wrong password " << wrongMs << " ms";
    }
    // Another account is unaffected.
    EXPECT_EQ(attempt("nok", "nokpass1").status, 200);
}

// Two instances of the service on one database count together: failures through either
// spend the same budget, and a success through one starts the count again for both.
TEST_F(LoginThrottleTest, InstancesOnOneDatabaseShareTheCounts) {
    start({{"LOGIN_MAX_FAILURES_PER_ACCOUNT", "4"}});
    if (HasFailure()) return;
    ServerOptions options;
    options.env = {{"LOGIN_MAX_FAILURES_PER_ACCOUNT", "4"}};
    ServerProcess second(database(), options);
    ASSERT_TRUE(second.ready());
    Http other(second);
    auto attemptAt = [](Http& h, const std::string& name, const std::string& password) {
        return h.json("POST", "/api/login", loginBody(name, password));
    };

    fail("kai", 2);
    for (int i = 0; i < 2; ++i) expectPlainError(attemptAt(other, "kai", "wrongpass"), 401, kLoginFailed);
    expectThrottled(attemptAt(other, "kai", "rightpass"), 900);
    expectThrottled(attempt("kai", "rightpass"), 900);

    fail("nok", 3);
    EXPECT_EQ(attemptAt(other, "nok", "nokpass1").status, 200);
    fail("nok", 3);
    expectPlainError(attemptAt(other, "nok", "wrongpass"), 401, kLoginFailed);
    expectThrottled(attempt("nok", "nokpass1"), 900);
}

TEST_F(LoginThrottleTest, ASuccessStartsTheAccountsCountAgain) {
    start();
    if (HasFailure()) return;
    fail("kai", 9);
    EXPECT_EQ(login(http(), "kai", "rightpass").userId, kai);
    fail("kai", 10);
    expectThrottled(attempt("kai", "rightpass"), 900);
}

// Many people may share one address: failures of one account do not hold back another
// from the same address until the address's own, higher limit is reached.
TEST_F(LoginThrottleTest, RefusesEveryoneFromAnAddressPastItsLimit) {
    start({{"LOGIN_MAX_FAILURES_PER_ACCOUNT", "4"}, {"LOGIN_MAX_FAILURES_PER_ADDRESS", "7"}});
    if (HasFailure()) return;
    fail("kai", 4);
    expectThrottled(attempt("kai", "rightpass"), 900);
    EXPECT_EQ(attempt("nok", "nokpass1").status, 200);  // a success does not count
    fail("nok", 3);
    expectThrottled(attempt("nok", "nokpass1"), 900);
    expectThrottled(attempt("someone", "wrongpass"), 900);
}

TEST_F(LoginThrottleTest, AcceptsAttemptsAgainOnceTheWindowHasPassed) {
    start({{"LOGIN_MAX_FAILURES_PER_ACCOUNT", "3"},
           {"LOGIN_MAX_FAILURES_PER_ADDRESS", "3"},
           {"LOGIN_FAILURE_WINDOW_SECONDS", "2"}});
    if (HasFailure()) return;
    fail("kai", 3);
    auto r = attempt("kai", "rightpass");
    expectThrottled(r, 2);
    if (HasFailure()) return;
    std::this_thread::sleep_for(std::chrono::seconds(std::stol(r.header("Retry-After"))) +
                                std::chrono::milliseconds(200));
    EXPECT_EQ(login(http(), "kai", "rightpass").userId, kai);
    fail("nok", 3);  // a new window for the address too
}

}  // namespace
}  // namespace apitest
