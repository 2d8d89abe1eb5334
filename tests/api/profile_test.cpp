// The user's profile: reading it, updating it (with an optional new password) and
// uploading the profile picture.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>

#include "harness.hpp"

namespace apitest {
namespace {

namespace fs = std::filesystem;

// Run of 38 '=' characters that the log checks expect on the lines just above and below each block
// the server prints for a request.
const std::string kBar(38, '=');

// Always uses a's bearer token, and adds X-User-ID only when userIdHeader is non-empty, so an
// empty string gives a request that carries no such header at all.
Headers withAuth(const Account& a, const std::string& userIdHeader) {
    Headers h = {"Authorization: Bearer " + a.token};
    if (!userIdHeader.empty()) h.push_back("X-User-ID: " + userIdHeader);
    return h;
}

// Registers and logs in two accounts before every test: alice with every optional field set, and
// bob with only a name and password, so each test starts from two known rows.
class ProfileTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Returns before any request is made when the base fixture skipped the test or has already
        // failed.
        if (IsSkipped() || HasFailure()) return;
        // The Thai full name, e-mail and phone set here are the exact values that later tests
        // compare against the profile body and the users row.
        alice = registerAndLogin(http(), {.username = "alice",
                                          .fullName = "อลิซ ใจดี",
                                          .email = "alice@example.com",
                                          .phone = "0811111111",
                                          .password = "alicepass"});
        bob = registerAndLogin(http(), {.username = "bob", .password = "bobpass1"});
        // ASSERT in SetUp stops the test body, so no test runs with an account that has no token.
        ASSERT_FALSE(alice.token.empty());
        ASSERT_FALSE(bob.token.empty());
        // The ids are kept as text because the cases splice them into headers, query strings and
        // expected JSON bodies.
        aliceId = std::to_string(alice.userId);
        bobId = std::to_string(bob.userId);
    }
    // The column name is spliced into the SQL text and only the id is bound, so callers pass fixed
    // column names only; a NULL comes back as the text "<NULL>", as the upload tests expect.
    std::string userColumn(const std::string& column, const std::string& id) {
        return database().scalar("SELECT " + column + " FROM users WHERE user_id = ?", {id});
    }
    Account alice, bob;
    std::string aliceId, bobId;
};

// ---------------------------------------------------------------- GET /api/profile

TEST_F(ProfileTest, ReadsTheWholeProfile) {
    // Pins created_at to a fixed value so the whole body can be compared; the reply renders it in
    // ISO form with a T and a trailing Z.
    database().exec("UPDATE users SET created_at = '2024-01-02 03:04:05' WHERE user_id = ?", {alice.userId});
    auto r = http().get("/api/profile", alice.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Keys come out in alphabetical order with a trailing newline; an unset picture reads as ""
    // and the new account is not verified.
    EXPECT_EQ(r.body,
              "{\"created_at\":\"2024-01-02T03:04:05Z\",\"email\":\"alice@example.com\","
              "\"full_name\":\"อลิซ ใจดี\",\"is_verified\":false,\"phone\":\"0811111111\","
              "\"profile_image\":\"\",\"role\":\"user\",\"user_id\":" +
                  aliceId + ",\"username\":\"alice\"}\n");

    // Changing the row and reading again shows that the picture and the verified flag come from
    // the stored row, not from fixed defaults.
    database().exec("UPDATE users SET profile_image = '/uploads/p.jpg', is_verified = 1 WHERE user_id = ?",
                    {alice.userId});
    auto v = boost::json::parse(http().get("/api/profile", alice.auth()).body);
    EXPECT_EQ(v.at("profile_image").as_string(), "/uploads/p.jpg");
    EXPECT_EQ(v.at("is_verified").as_bool(), true);

    // Waits until the id line shows on the server's stdout, then requires the title and id lines
    // as a run bracketed by kBar.
    std::string out = server().waitForStdout("user_id = " + aliceId);
    EXPECT_TRUE(hasLineRun(out, {kBar, "👤 GET USER PROFILE", "user_id = " + aliceId, kBar})) << out;
}

// Read takes the id from X-User-ID first, then from the user_id query value, and refuses any id
// that is not the token's own account.
TEST_F(ProfileTest, ReadChoosesAndChecksTheUserId) {
    struct Case {
        const char* name;
        std::string header;  // X-User-ID, omitted when empty
        std::string query;
        long status;
        std::string result;  // user_id of the profile, or the error message
    };
    // A header naming bob fails even when the query names alice, because the header is chosen
    // first; an empty query value counts as missing rather than invalid.
    const Case cases[] = {
        {"header", aliceId, "", 200, aliceId},
        {"query when header absent", "", "?user_id=" + aliceId, 200, aliceId},
        {"header wins over query", aliceId, "?user_id=" + bobId, 200, aliceId},
        {"header of another user wins over own query", bobId, "?user_id=" + aliceId, 400, "Invalid user_id"},
        {"neither", "", "", 400, "Missing user_id"},
        {"empty query value", "", "?user_id=", 400, "Missing user_id"},
        {"not a number", "abc", "", 400, "Invalid user_id"},
        {"zero", "0", "", 400, "Invalid user_id"},
        {"negative", "-" + aliceId, "", 400, "Invalid user_id"},
        {"query not a number", "", "?user_id=abc", 400, "Invalid user_id"},
        {"another user's id", bobId, "", 400, "Invalid user_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case sends alice's token; only the X-User-ID header and the query string change
        // between cases.
        auto r = http().get("/api/profile" + c.query, withAuth(alice, c.header));
        if (c.status == 200) {
            ASSERT_EQ(r.status, 200) << r.body;
            // The id is compared as text because c.result holds either an id or an error message.
            EXPECT_EQ(std::to_string(boost::json::parse(r.body).at("user_id").as_int64()), c.result);
        } else {
            expectPlainError(r, c.status, c.result);
        }
    }
    // Without a bearer token even the caller's own id in the header is refused.
    expectPlainError(http().get("/api/profile", {"X-User-ID: " + aliceId}), 400, "Invalid user_id");
    expectPlainError(http().request("POST", "/api/profile", alice.auth()), 405, "Method not allowed");
}

TEST_F(ProfileTest, ReadOfARemovedUserIsNotFound) {
    // Deleting the row leaves alice's token in the client, so the request reaches the lookup and
    // fails there with 404.
    database().exec("DELETE FROM users WHERE user_id = ?", {alice.userId});
    expectPlainError(http().get("/api/profile", alice.auth()), 404, "User not found");
    std::string out = server().waitForStdout("❌ Get profile error: ");
    // Searching with a leading newline requires the error to begin its own stdout line.
    EXPECT_NE(out.find("\n❌ Get profile error: "), std::string::npos) << out;
}

// A NULL in a column the profile cannot hold makes it not found; the log names the first
// such column by its place in the select list. A NULL picture reads as "".
TEST_F(ProfileTest, ReadOfAProfileWithANullIsNotFound) {
    // Each case names the columns set to NULL and the exact scan error expected in the log; with
    // role and full_name both NULL the log names full_name, index 1, the lower place in the select
    // list.
    struct Case {
        const char* name;
        std::vector<std::string> nullColumns;
        std::string logged;  // the error line, or "" for a profile that is read
    };
    const Case cases[] = {
        {"full_name",
         {"full_name"},
         R"(sql: Scan error on column index 1, name "full_name": converting NULL is unsupported)"},
        {"phone", {"phone"}, R"(sql: Scan error on column index 3, name "phone": converting NULL is unsupported)"},
        {"is_verified",
         {"is_verified"},
         R"(sql: Scan error on column index 5, name "is_verified": converting NULL is unsupported)"},
        {"role and full_name",
         {"role", "full_name"},
         R"(sql: Scan error on column index 1, name "full_name": converting NULL is unsupported)"},
        {"profile_image", {"profile_image"}, ""},
    };
    // Counter that gives each case a fresh account (nulls1, nulls2, ...) so the NULLs of one case
    // cannot reach the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account a = registerAndLogin(http(), {.username = "nulls" + std::to_string(++n)});
        for (const std::string& column : c.nullColumns)
            database().exec("UPDATE users SET " + column + " = NULL WHERE user_id = ?", {a.userId});
        auto r = http().get("/api/profile", a.auth());
        // Only the profile_image case has an empty logged text; its profile must still read, with
        // the picture as "".
        if (c.logged.empty()) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(boost::json::parse(r.body).at("profile_image").as_string(), "");
            continue;
        }
        expectPlainError(r, 404, "User not found");
        std::string out = server().waitForStdout("❌ Get profile error: " + c.logged);
        // A newline on both sides requires the whole stdout line to equal the error text, with
        // nothing before or after it.
        EXPECT_NE(out.find("\n❌ Get profile error: " + c.logged + "\n"), std::string::npos) << out;
    }
}

// ---------------------------------------------------------------- update

TEST_F(ProfileTest, UpdateOverwritesEditableFields) {
    // Both POST and PUT are accepted; the method goes into the name so the second pass shows that
    // the first pass's values were overwritten.
    for (const char* method : {"POST", "PUT"}) {
        SCOPED_TRACE(method);
        std::string name = std::string("ชื่อ ") + method;
        auto r =
            http().json(method, "/api/profile/update",
                        "{\"full_name\":" + jsonString(name) +
                            ",\"email\":\"new@example.com\",\"phone\":\"0900000000\",\"profile_image\":\"any text\"}",
                        alice.auth());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, "{\"message\":\"✅ อัปเดตข้อมูลสำเร็จ!\",\"rows_affected\":1,\"user_id\":" + aliceId + "}\n");
        EXPECT_EQ(userColumn("full_name", aliceId), name);
        EXPECT_EQ(userColumn("email", aliceId), "new@example.com");
        EXPECT_EQ(userColumn("phone", aliceId), "0900000000");
        EXPECT_EQ(userColumn("profile_image", aliceId), "any text");
    }
    // The logged block lists name, e-mail and phone but not the picture; the expected run holds
    // the POST pass's name.
    std::string out = server().waitForStdout("phone = 0900000000");
    EXPECT_TRUE(hasLineRun(out, {kBar, "✏️ UPDATE USER PROFILE", "user_id = " + aliceId, "full_name = ชื่อ POST",
                                 "email = new@example.com", "phone = 0900000000", kBar}))
        << out;

    // Keys left out blank their columns.
    auto r = http().json("POST", "/api/profile/update", R"({"full_name":"Only Name"})", alice.auth());
    // Only full_name is sent, yet the other three columns become "", so an update replaces every
    // editable field.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(userColumn("full_name", aliceId), "Only Name");
    EXPECT_EQ(userColumn("email", aliceId), "");
    EXPECT_EQ(userColumn("phone", aliceId), "");
    EXPECT_EQ(userColumn("profile_image", aliceId), "");
    // Bob is untouched.
    EXPECT_EQ(userColumn("email", bobId), "bob@example.com");

    // Other methods get 405 even with a body that POST would accept.
    for (const char* method : {"GET", "DELETE", "PATCH"}) {
        SCOPED_TRACE(method);
        expectPlainError(http().json(method, "/api/profile/update", R"({"full_name":"x"})", alice.auth()), 405,
                         "Method not allowed");
    }
}

// Update takes a positive user_id from the body first and the X-User-ID header otherwise; every
// refusal here reads "Missing user_id", including a body naming bob and a request with no token.
TEST_F(ProfileTest, UpdateChoosesAndChecksTheUserId) {
    struct Case {
        const char* name;
        std::string body;
        Headers headers;
        long status;
        std::string message;  // error message; on success the id updated
    };
    // A zero or negative body id does not count as given, so the header's id is used instead.
    const Case cases[] = {
        {"body id wins over header", "\"user_id\":" + aliceId, withAuth(alice, bobId), 200, aliceId},
        {"header when body id absent", "", withAuth(alice, aliceId), 200, aliceId},
        {"header when body id zero", "\"user_id\":0", withAuth(alice, aliceId), 200, aliceId},
        {"header when body id negative", "\"user_id\":-4", withAuth(alice, aliceId), 200, aliceId},
        {"body id of another user", "\"user_id\":" + bobId, withAuth(alice, aliceId), 400, "Missing user_id"},
        {"header not a number", "", withAuth(alice, "abc"), 400, "Missing user_id"},
        {"header zero", "", withAuth(alice, "0"), 400, "Missing user_id"},
        {"no id at all", "", withAuth(alice, ""), 400, "Missing user_id"},
        {"no token", "\"user_id\":" + aliceId, {}, 400, "Missing user_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets every user's name so that, after the request, the rows named 'after' are exactly
        // the rows this case changed.
        database().exec("UPDATE users SET full_name = 'before'");
        // For example c.body "\"user_id\":0" gives {"user_id":0,"full_name":"after"}, and an empty
        // c.body gives {"full_name":"after"}.
        std::string body = "{" + c.body + (c.body.empty() ? "" : ",") + "\"full_name\":\"after\"}";
        auto r = http().json("POST", "/api/profile/update", body, c.headers);
        if (c.status == 200) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(std::to_string(boost::json::parse(r.body).at("user_id").as_int64()), c.message);
            // GROUP_CONCAT must equal the single expected id, which proves one row changed and no
            // other.
            EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(user_id) FROM users WHERE full_name = 'after'"),
                      c.message);
        } else {
            expectPlainError(r, c.status, c.message);
            // A refused update writes to no row.
            EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM users WHERE full_name = 'after'"), "0");
        }
    }
}

TEST_F(ProfileTest, UpdateRefusesUndecodableBodies) {
    // A truncated object, an empty body, a quoted user_id and a fractional user_id all fail to
    // decode.
    for (const char* body : {"{\"full_name\":", "", "{\"user_id\":\"7\"}", "{\"user_id\":1.5}"}) {
        SCOPED_TRACE(body);
        auto r = http().json("POST", "/api/profile/update", body, alice.auth());
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.body.starts_with("Invalid JSON: ")) << r.body;
        // The body must hold decoder text after the prefix and not just the prefix plus a newline.
        EXPECT_GT(r.body.size(), std::string("Invalid JSON: \n").size()) << "no decoder error text";
        EXPECT_TRUE(r.body.ends_with("\n"));
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // None of the refused bodies changed alice's name.
    EXPECT_EQ(userColumn("full_name", aliceId), "อลิซ ใจดี");
}

// The update still answers 200 for a password that is too short; the short password is just not
// applied, which only the login attempts show.
TEST_F(ProfileTest, UpdateChangesPasswordOfSixBytesOrMore) {
    struct Case {
        const char* name;
        std::string password;
        bool changes;
    };
    // The limit counts bytes: "กข" is two characters but six bytes in UTF-8, so it is long enough.
    const Case cases[] = {
        {"five bytes", "12345", false},
        {"six bytes", "123456", true},
        {"two Thai letters are six bytes", "กข", true},
    };
    // Holds the password that should log in now; it moves on only in cases that change the
    // password.
    std::string current = "alicepass";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http().json("POST", "/api/profile/update",
                             "{\"full_name\":\"A\",\"password\":" + jsonString(c.password) + "}", alice.auth());
        ASSERT_EQ(r.status, 200) << r.body;
        auto withNew =
            http().json("POST", "/api/login", "{\"username\":\"alice\",\"password\":" + jsonString(c.password) + "}");
        auto withOld =
            http().json("POST", "/api/login", "{\"username\":\"alice\",\"password\":" + jsonString(current) + "}");
        // For example "12345": logging in with it gets 401 while the previous password still gets
        // 200.
        EXPECT_EQ(withNew.status, c.changes ? 200 : 401);
        EXPECT_EQ(withOld.status, c.changes ? 401 : 200);
        if (c.changes) current = c.password;
        std::string stored = userColumn("password_hash", aliceId);
        // Checked in every case, including the one where the password did not change.
        EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
    }
}

// A new password ends the account's other sessions at once, in this process too (its
// tokens were just used, so they are in the token cache); the session that changed the
// password stays, and so do other accounts' sessions. Without a new password nothing ends.
TEST_F(ProfileTest, UpdateWithANewPasswordEndsTheOtherSessions) {
    // Each case opens two fresh sessions for alice, changes the profile from one of them and then
    // checks which of alice's sessions still work.
    struct Case {
        const char* name;
        std::string passwordMember;
        bool endsOthers;
    };
    const Case cases[] = {
        {"no password", "", false},
        {"password too short to change", ",\"password\":\"12345\"", false},
        {"new password", ",\"password\":\"newpass1\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account phone = login(http(), "alice", "alicepass");
        Account tablet = login(http(), "alice", "alicepass");
        // Using each token once puts it in the server's token cache, so the case also covers
        // revocation of cached tokens.
        for (const Account* a : {&alice, &phone, &tablet, &bob})
            ASSERT_EQ(http().get("/api/profile", a->auth()).status, 200);

        auto r =
            http().json("POST", "/api/profile/update", "{\"full_name\":\"A\"" + c.passwordMember + "}", phone.auth());
        ASSERT_EQ(r.status, 200) << r.body;

        // The session that sent the update and bob's session must both keep working.
        EXPECT_EQ(http().get("/api/profile", phone.auth()).status, 200);
        EXPECT_EQ(http().get("/api/profile", bob.auth()).status, 200);
        for (const Account* other : {&alice, &tablet}) {
            auto o = http().get("/api/profile", other->auth());
            if (c.endsOthers) {
                // A revoked token is answered like an unknown one: 400 with "Invalid user_id", not
                // 401.
                expectPlainError(o, 400, "Invalid user_id");
            } else {
                EXPECT_EQ(o.status, 200) << o.body;
            }
        }
        if (c.endsOthers) {
            // Gone from the table as well, so no other process accepts them either.
            EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM session_tokens WHERE user_id = ?", {aliceId}), "1");
            EXPECT_EQ(
                database().scalar("SELECT COUNT(*) FROM session_tokens WHERE token_hash = SHA2(?, 256)", {phone.token}),
                "1");
            // The new password logs in to the same account; this runs after the counts, so its new
            // session is not counted.
            EXPECT_EQ(login(http(), "alice", "newpass1").userId, alice.userId);
        }
    }
}

// A password change that fails midway (here the revocation of the other sessions, refused
// by a trigger the test puts on session_tokens) leaves everything as it was: the old
// password still logs in, the profile is unchanged and the other sessions still work.
TEST_F(ProfileTest, APasswordChangeThatFailsMidwayChangesNothing) {
    // A second session for alice, used once so that it is known to work before the failure.
    Account tablet = login(http(), "alice", "alicepass");
    ASSERT_EQ(http().get("/api/profile", tablet.auth()).status, 200);
    // Kept so the stored hash can be compared after the failed change.
    std::string hash = userColumn("password_hash", aliceId);
    // The trigger makes every delete on session_tokens fail with SQLSTATE 45000 and the text
    // 'revocation refused', so the revocation step errors.
    ASSERT_TRUE(
        now(database().db().execText("CREATE TRIGGER refuse_revocation BEFORE DELETE ON session_tokens FOR EACH ROW"
                                     " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'revocation refused'"))
            .ok());

    auto r =
        http().json("POST", "/api/profile/update", R"({"full_name":"Changed","password":"newpass1"})", alice.auth());
    // The database error text reaches the client in a 500 body.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("Database error: ")) << r.body;
    EXPECT_NE(r.body.find("revocation refused"), std::string::npos) << r.body;
    // Both the hash and the name are as before, so the users row was not left half-changed when
    // the revocation failed.
    EXPECT_EQ(userColumn("password_hash", aliceId), hash);
    EXPECT_EQ(userColumn("full_name", aliceId), "อลิซ ใจดี");
    for (const Account* a : {&alice, &tablet}) EXPECT_EQ(http().get("/api/profile", a->auth()).status, 200);
    // Dropped before the closing logins so that nothing after this point meets the trigger.
    ASSERT_TRUE(now(database().db().execText("DROP TRIGGER refuse_revocation")).ok());
    EXPECT_EQ(login(http(), "alice", "alicepass").userId, alice.userId);
    // The password sent in the failed update must not log in.
    EXPECT_EQ(http().json("POST", "/api/login", R"({"username":"alice","password":"newpass1"})").status, 401);
}

// An e-mail address logs its account in, so it may not be another account's user name or
// address; a blank one is no login name and any number of accounts may have it.
TEST_F(ProfileTest, UpdateRefusesAnotherAccountsLoginName) {
    // The e-mail is compared with other accounts' user names and addresses without regard to
    // letter case; her own user name is allowed.
    struct Case {
        const char* name;
        std::string email;
        long status;
    };
    const Case cases[] = {
        {"bob's e-mail", "bob@example.com", 409},
        {"bob's e-mail in other letter case", "BOB@Example.com", 409},
        {"bob's user name", "bob", 409},
        {"her own user name", "alice", 200},
        {"a new address", "alice@new.example.com", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the name shows that a refused update writes nothing, not even the fields that
        // were valid.
        database().exec("UPDATE users SET full_name = 'before' WHERE user_id = ?", {alice.userId});
        auto r = http().json("POST", "/api/profile/update",
                             R"({"full_name":"after","email":)" + jsonString(c.email) + "}", alice.auth());
        if (c.status == 409) {
            expectPlainError(r, 409, "ชื่อผู้ใช้หรืออีเมลนี้ถูกใช้งานแล้ว");
            EXPECT_EQ(userColumn("full_name", aliceId), "before");
        } else {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(userColumn("email", aliceId), c.email);
        }
    }
    // None of the cases touched bob's address.
    EXPECT_EQ(userColumn("email", bobId), "bob@example.com");

    // Updates that leave the e-mail out blank it, for both accounts.
    for (const Account* a : {&alice, &bob}) {
        auto r = http().json("POST", "/api/profile/update", R"({"full_name":"no mail"})", a->auth());
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // Alice and bob, the fixture's two accounts, both end with a blank e-mail and neither update
    // is refused.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM users WHERE email = ''"), "2");
}

// The message names the id, unlike the read route's "User not found".
TEST_F(ProfileTest, UpdateOfARemovedUserIsNotFound) {
    database().exec("DELETE FROM users WHERE user_id = ?", {alice.userId});
    expectPlainError(http().json("POST", "/api/profile/update", R"({"full_name":"x"})", alice.auth()), 404,
                     "User with ID " + aliceId + " not found");
}

// ---------------------------------------------------------------- upload

const std::string kJpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + "picture-bytes";

// Each case uploads through one of the accepted fields and checks the reply, the stored file, its
// mode, the users row and the file served back.
TEST_F(ProfileTest, UploadStoresPictureAndServesItBack) {
    // umask can only be read by setting it, so it is set to 0 and then restored to the value it
    // returned.
    mode_t mask = umask(0);
    umask(mask);
    struct Case {
        const char* name;
        std::vector<FormPart> parts;
        std::string content;  // what must be stored
    };
    // The client's file name and content type are ignored: a .png, a .gif or a path with ../ is
    // still stored as profile_<id>_<seconds>.jpg.
    const Case cases[] = {
        {"field file", {{"file", kJpeg, "me.png", "image/png"}}, kJpeg},
        {"field image", {{"image", "second", "../../evil.gif"}}, "second"},
        {"file wins over image", {{"image", "from image", "a.jpg"}, {"file", "from file", "b.jpg"}}, "from file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock readings before and after the request bound the stamp in the stored file name.
        auto before = std::time(nullptr);
        auto r = http().multipart("/api/profile/upload-image", c.parts, alice.auth());
        auto after = std::time(nullptr);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        auto v = boost::json::parse(r.body);
        std::string url(v.at("image_url").as_string());
        EXPECT_EQ(r.body,
                  "{\"image_url\":\"" + url + "\",\"message\":\"✅ อัปโหลดรูปสำเร็จ!\",\"user_id\":" + aliceId + "}\n");
        const std::string prefix = "/uploads/profile_" + aliceId + "_";
        ASSERT_TRUE(url.starts_with(prefix) && url.ends_with(".jpg")) << url;
        // For example "/uploads/profile_7_1234.jpg": cutting the prefix and the four characters of
        // ".jpg" leaves "1234".
        long long stamp = std::stoll(url.substr(prefix.size(), url.size() - prefix.size() - 4));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);

        // Holds because url starts with "/uploads/" and the uploads directory sits in the server's
        // work directory.
        std::string path = server().workDir() + url;  // url is "/uploads/<name>"
        EXPECT_EQ(readFile(path), c.content);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The file is created with mode 0666 less the umask; a umask of 022 gives 0644.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
        EXPECT_EQ(userColumn("profile_image", aliceId), url);

        auto served = http().get(url);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, c.content);
    }
    // The uploads directory's mode must be 0755 less the same umask.
    struct stat dir {};
    ASSERT_EQ(stat(server().uploadsDir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0755 & ~mask);
    // Nothing was stored outside ./uploads under the client's file name.
    EXPECT_FALSE(fs::exists(server().workDir() + "/../evil.gif"));
    // Every file in the uploads directory must be one of alice's stored pictures.
    for (auto& e : fs::directory_iterator(server().uploadsDir()))
        EXPECT_TRUE(e.path().filename().string().starts_with("profile_" + aliceId + "_")) << e.path();

    std::string out = server().waitForStdout("📸 UPLOAD PROFILE IMAGE");
    EXPECT_TRUE(hasLineRun(out, {kBar, "📸 UPLOAD PROFILE IMAGE", "user_id = " + aliceId, kBar})) << out;
}

// Upload takes the id from X-User-ID first, then from the user_id form field or the query; without
// a token it answers "Invalid user_id", where update answers "Missing user_id".
TEST_F(ProfileTest, UploadChoosesAndChecksTheUserId) {
    // The token alone, without an X-User-ID header.
    const Headers token = {"Authorization: Bearer " + alice.token};
    struct Case {
        const char* name;
        std::string query;
        std::string formId;  // user_id form field, omitted when empty
        Headers headers;
        long status;
        std::string message;
    };
    const Case cases[] = {
        {"form field", "", aliceId, token, 200, ""},
        {"query", "?user_id=" + aliceId, "", token, 200, ""},
        {"header wins over form field", "", bobId, withAuth(alice, aliceId), 200, ""},
        {"none", "", "", token, 400, "Missing user_id"},
        {"form field not a number", "", "abc", token, 400, "Invalid user_id"},
        {"form field zero", "", "0", token, 400, "Invalid user_id"},
        {"header not a number", "", "", withAuth(alice, "abc"), 400, "Invalid user_id"},
        {"another user's id", "", bobId, token, 400, "Invalid user_id"},
        {"no token", "", aliceId, {}, 400, "Invalid user_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FormPart> parts;
        // The user_id field is sent before the file part when a case gives one.
        if (!c.formId.empty()) parts.push_back({"user_id", c.formId});
        parts.push_back({"file", "bytes", "x.jpg"});
        auto r = http().multipart("/api/profile/upload-image" + c.query, parts, c.headers);
        if (c.status == 200) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(boost::json::parse(r.body).at("user_id").as_int64(), alice.userId);
        } else {
            expectPlainError(r, c.status, c.message);
        }
    }
    // Bob's picture stays NULL, so the case whose form field named bob did not update his row.
    EXPECT_EQ(userColumn("profile_image", bobId), "<NULL>");
}

// The stored picture stays when the profile cannot point at it.
TEST_F(ProfileTest, UploadKeepsThePictureWhenTheProfileCannotBeUpdated) {
    // With the table renamed, the update of the picture column fails after the file has been
    // stored.
    database().exec("RENAME TABLE users TO users_gone");
    auto r = http().multipart("/api/profile/upload-image", {{"file", kJpeg, "me.jpg"}}, alice.auth());
    EXPECT_EQ(r.status, 500);
    // The database driver's error text is passed on in the 500 body after a fixed prefix.
    EXPECT_TRUE(r.body.starts_with("Failed to update profile image: Error 1146 (42S02): ")) << r.body;
    std::vector<std::string> kept;
    // Exactly one file is left in the uploads directory, holding the uploaded bytes.
    for (auto& e : fs::directory_iterator(server().uploadsDir())) kept.push_back(readFile(e.path().string()));
    EXPECT_EQ(kept, std::vector<std::string>{kJpeg});
}

TEST_F(ProfileTest, UploadRefusesRequestsWithoutAPicture) {
    struct Case {
        const char* name;
        std::string prefix;
        Response reply;
    };
    // Each reply is fetched while the array is built, so all four requests are sent before any
    // check runs.
    Case cases[] = {
        {"no file part", "Failed to get image: ",
         http().multipart("/api/profile/upload-image", {{"user_id", aliceId}, {"photo", "x", "x.jpg"}}, alice.auth())},
        {"file sent as a plain field", "Failed to get image: ",
         http().multipart("/api/profile/upload-image", {{"file", "not a file"}}, alice.auth())},
        {"JSON body",
         "Failed to parse form: ", http().json("POST", "/api/profile/upload-image", R"({"file":"x"})", alice.auth())},
        {"no body", "Failed to parse form: ", http().request("POST", "/api/profile/upload-image", alice.auth())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, 400);
        EXPECT_TRUE(c.reply.body.starts_with(c.prefix)) << c.reply.body;
        // The extra byte is the trailing newline, so the body must carry error text after the
        // prefix.
        EXPECT_GT(c.reply.body.size(), c.prefix.size() + 1) << "no error text";
        EXPECT_EQ(c.reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
    expectPlainError(http().get("/api/profile/upload-image", alice.auth()), 405, "Method not allowed");
    // None of the refused requests touched alice's picture column.
    EXPECT_EQ(userColumn("profile_image", aliceId), "<NULL>");
}

}  // namespace
}  // namespace apitest
