// The service core as clients see it: CORS on every reply, routing (unknown and unclean
// paths), the uploads file service, the body size limit, the administrator gate and the
// token that backs a claimed user id.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "core/http.hpp"
#include "harness.hpp"
#include "store/identity.hpp"

namespace apitest {
namespace {

namespace fs = std::filesystem;

// The three CORS headers must match exactly, including the order of the listed methods and
// headers.
void expectCors(const Response& r) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Accept, X-User-ID, Authorization");
}

using CoreTest = ServiceTest;

// Covers a handled JSON reply, a plain-text error, an unknown route, a file served, a file missing
// and a redirect: each path a reply can take out of the server.
TEST_F(CoreTest, EveryReplyCarriesCorsHeaders) {
    // The uploads directory may not exist yet on a fresh server, so it is created before the file
    // is written.
    fs::create_directories(server().uploadsDir());
    writeFile(server().uploadsDir() + "/hello.txt", "hello");
    struct Case {
        const char* name;
        std::string method, path, body;
        long status;
    };
    const Case cases[] = {
        {"json success", "POST", "/api/register", registerBody({.username = "cors1"}), 200},
        {"plain-text error", "GET", "/api/register", "", 405},
        {"unknown path", "GET", "/no/such/route", "", 404},
        {"static file", "GET", "/uploads/hello.txt", "", 200},
        {"missing static file", "GET", "/uploads/absent.txt", "", 404},
        {"unclean path redirect", "GET", "//api//login", "", 301},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests with no body go without a JSON content type, so the GET cases reach the router
        // as plain requests.
        auto r = c.body.empty() ? http().request(c.method, c.path) : http().json(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        expectCors(r);
    }
}

TEST_F(CoreTest, PreflightIsAnsweredForAnyPath) {
    // "*" is the asterisk form that names the server itself.
    for (const char* path : {"/no/such/route", "/api/profile", "/api/admin/users", "/uploads/none.png", "*"}) {
        SCOPED_TRACE(path);
        // A raw message keeps the target exactly as written, which the "*" form needs.
        auto r = rawRequest(server().port(), rawMessage("OPTIONS", path, {"Origin: http://example.com"}));
        EXPECT_EQ(r.status, 200);
        expectCors(r);
        EXPECT_EQ(r.body, "");
    }
}

// A request line may name the target in absolute form; its path and query are routed as
// if they had been sent alone.
TEST_F(CoreTest, AbsoluteFormTargetsReachTheirRoute) {
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    // The host part is dropped and the scheme is matched regardless of case. A bare host routes as
    // "/", which is unknown and gives 404.
    const Case cases[] = {
        {"http://example.com/api/tracking?report_id=0&type=emergency", 400, "Invalid report_id\n"},
        {"HTTP://127.0.0.1:8080/api/tracking?report_id=1", 400, "Missing parameter: report_type\n"},
        {"http://example.com/no/such/route", 404, "404 page not found\n"},
        {"http://example.com", 404, "404 page not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Sent raw so the absolute-form target reaches the server as written.
        auto r = rawRequest(server().port(), rawMessage("GET", c.target));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        expectCors(r);
    }
}

TEST_F(CoreTest, UnknownPathsAre404PlainText) {
    // Matching is exact and case-sensitive: a trailing slash, upper case or an extra segment is
    // not the route.
    for (const char* path : {"/", "/nope", "/api/tracking/", "/api/register/", "/API/REGISTER", "/api/profile/x"}) {
        SCOPED_TRACE(path);
        auto r = http().get(path);
        expectPlainError(r, 404, "404 page not found");
        expectCors(r);
    }
}

TEST_F(CoreTest, UncleanPathsRedirectToCleanForm) {
    // Doubled slashes, "." and ".." segments all clean to /api/login.
    for (const char* path : {"//api//login", "/api/./login", "/api/x/../login"}) {
        SCOPED_TRACE(path);
        // Sent raw so the unclean path is not normalised before it reaches the server.
        auto r = rawRequest(server().port(), rawMessage("GET", path));
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("Location"), "/api/login");
    }
}

// Registered after the listing, yet routed like every other path: its own identity rule
// answers a request that names no user.
TEST_F(CoreTest, LatestTaskRouteIsRegistered) {
    auto r = http().get("/api/volunteer/latest-task");
    expectJsonFailure(r, 401, "ไม่พบ User ID");
    expectCors(r);
}

// Creates three files in uploads: a PNG with an extension, the same bytes with no extension, and a
// JPEG in a subdirectory.
class StaticFilesTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        uploads = server().uploadsDir();
        fs::create_directories(uploads + "/body-retrieval");
        writeFile(uploads + "/pic.png", png);
        writeFile(uploads + "/noext", png);
        writeFile(uploads + "/body-retrieval/done.jpg", jpg);
        // 2021-03-04 05:06:07 UTC
        utimbuf times{1614834367, 1614834367};
        // Sets pic.png's modification time, so Last-Modified and the conditional requests have a
        // known date.
        utime((uploads + "/pic.png").c_str(), &times);
    }
    std::string uploads;
    // The PNG file signature followed by 16 filler bytes, 24 bytes in all; the explicit length
    // copies exactly the signature bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789abcdef";
    // The usual opening bytes of a JPEG file, followed by filler.
    const std::string jpg = std::string("\xff\xd8\xff\xe0", 4) + "jpegdata";
};

TEST_F(StaticFilesTest, ServesStoredFilesWithTypeAndDate) {
    struct Case {
        const char* path;
        const std::string& content;
        const char* type;
    };
    const Case cases[] = {
        {"/uploads/pic.png", png, "image/png"},
        {"/uploads/body-retrieval/done.jpg", jpg, "image/jpeg"},
        {"/uploads/noext", png, "image/png"},  // type found by sniffing
    };
    // The first two types follow the extension; the file without one must be recognised from its
    // bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = http().get(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.content);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_TRUE(r.hasHeader("Last-Modified"));
    }
    // The utime date from SetUp, written in HTTP date form.
    EXPECT_EQ(http().get("/uploads/pic.png").header("Last-Modified"), "Thu, 04 Mar 2021 05:06:07 GMT");
}

TEST_F(StaticFilesTest, ConditionalAndRangeRequests) {
    // A date equal to the file's time gives 304 with no body, still with CORS headers.
    auto notModified = http().get("/uploads/pic.png", {"If-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT"});
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.body, "");
    expectCors(notModified);

    // A date one day earlier than the file's gives the whole file.
    auto modified = http().get("/uploads/pic.png", {"If-Modified-Since: Wed, 03 Mar 2021 05:06:07 GMT"});
    EXPECT_EQ(modified.status, 200);
    EXPECT_EQ(modified.body, png);

    // Byte ranges are inclusive: 2-5 is 4 bytes, and Content-Range gives the total size of 24.
    auto range = http().get("/uploads/pic.png", {"Range: bytes=2-5"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, png.substr(2, 4));
    EXPECT_EQ(range.header("Content-Range"), "bytes 2-5/" + std::to_string(png.size()));
}

TEST_F(StaticFilesTest, DirectoriesAndMissingFilesAre404) {
    // A directory is a 404 with or without a trailing slash, and its contents are never listed.
    for (const char* path :
         {"/uploads/", "/uploads/body-retrieval/", "/uploads/body-retrieval", "/uploads/absent.png"}) {
        SCOPED_TRACE(path);
        auto r = http().get(path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("done.jpg"), std::string::npos) << "directory listed: " << r.body;
    }
    // The 404 body for a missing upload is the same plain text as for an unknown route.
    expectPlainError(http().get("/uploads/absent.png"), 404, "404 page not found");
}

TEST_F(StaticFilesTest, PathsNeverLeaveUploads) {
    const std::string secret = "TOP-SECRET-CONTENT";
    // The file sits one level above uploads; the symlink below points at it by a relative path.
    writeFile(server().workDir() + "/secret.txt", secret);
    fs::create_symlink("../secret.txt", uploads + "/link.txt");
    // Plain and percent-encoded "..", encoded slashes and backslashes, a nested escape and a
    // symlink out of uploads; none may return the file, whole or in part.
    for (const char* target : {"/uploads/../secret.txt", "/uploads/%2e%2e/secret.txt", "/uploads/..%2fsecret.txt",
                               "/uploads/%2e%2e%2fsecret.txt", "/uploads/body-retrieval/..%2f..%2fsecret.txt",
                               "/uploads/..%5csecret.txt", "/uploads/link.txt"}) {
        SCOPED_TRACE(target);
        auto r = rawRequest(server().port(), rawMessage("GET", target));
        EXPECT_NE(r.status, 200);
        EXPECT_NE(r.status, 206);
        EXPECT_EQ(r.body.find(secret), std::string::npos);
        // A 301 is followed once, to show the cleaned location does not serve the file either.
        if (r.status == 301) {
            // A redirect may only lead to a clean path, which is then not an uploads path.
            auto follow = rawRequest(server().port(), rawMessage("GET", r.header("Location")));
            EXPECT_EQ(follow.body.find(secret), std::string::npos) << r.header("Location");
        }
    }
}

using BodyLimitTest = ApiTest;

TEST_F(BodyLimitTest, BodiesOverTheLimitAre413) {
    ServerOptions opt;
    opt.env["MAX_BODY_BYTES"] = "1024";
    // The limit applies server-wide, so this test starts its own server with it set.
    ASSERT_TRUE(startServer(opt).ready());

    // Just under the limit: handled normally (the padding member is ignored by the decoder).
    std::string body = registerBody({.username = "limit1"});
    // Removes the closing brace so another member can be appended.
    body.pop_back();
    body += ",\"padding\":\"";
    // Pads so the body is exactly 1024 bytes: if the body so far were 100 bytes, 922 x's and the
    // closing two characters would make 1024.
    body += std::string(1024 - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), 1024u);
    auto small = http().json("POST", "/api/register", body);
    // A body of exactly the limit is accepted, so the limit is inclusive.
    EXPECT_EQ(small.status, 200) << small.body;

    // A 2000-character username puts the declared length over 1024, so the request is refused
    // before the body is used.
    auto withLength = http().json("POST", "/api/register", registerBody({.username = std::string(2000, 'x')}));
    expectPlainError(withLength, 413, "Request Entity Too Large");
    expectCors(withLength);  // answered before any handler, yet readable by browsers

    // A chunked body has no declared length; the limit still holds.
    std::string chunked =
        "POST /api/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Four chunks of hex 1f4, 500 bytes each, 2000 in all, without a Content-Length.
    for (int i = 0; i < 4; ++i) chunked += "1f4\r\n" + std::string(500, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(rawRequest(server().port(), chunked).status, 413);

    // Nothing of the oversized requests reached the database.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM users"), "1");
}

TEST_F(BodyLimitTest, JsonBodiesHaveTheirOwnLimitAndUploadsKeepTheServers) {
    ServerOptions opt;
    opt.env["MAX_JSON_BODY_BYTES"] = "1024";
    ASSERT_TRUE(startServer(opt).ready());

    // A login body of over 2000 bytes, so it crosses the JSON limit.
    std::string big = "{\"username\":\"" + std::string(2000, 'x') + "\",\"password\":\"secret\"}";
    auto login = http().json("POST", "/api/login", big);
    expectPlainError(login, 413, "Request Entity Too Large");
    expectCors(login);
    // A route that takes uploads holds a body that is not multipart to the same limit ...
    expectPlainError(http().json("POST", "/api/report/emergency", big), 413, "Request Entity Too Large");
    // ... and reads a multipart upload well over it.
    auto upload = http().multipart("/api/report/emergency",
                                   {{"user_id", "1"}, {"image", std::string(4096, 'p'), "big.jpg", "image/jpeg"}});
    // The handler read the whole form: it names the first required field the form lacks.
    expectPlainError(upload, 400, "Missing required field: animal_type");
}

TEST_F(CoreTest, CreateAdminSubcommand) {
    // Runs the server binary's create-admin command against the test database, with the optional
    // name and phone.
    auto r = createAdmin(database(), "boss", "boss@example.com", "bosspass1",
                         {"--full-name", "หัวหน้า ใหญ่", "--phone", "0899999999"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_FALSE(r.out.empty()) << "no confirmation printed";
    auto row =
        database().exec("SELECT role, full_name, phone, email, password_hash FROM users WHERE username = 'boss'");
    ASSERT_EQ(row.rows.size(), 1u);
    EXPECT_EQ(row.rows[0].str(0), "admin");
    EXPECT_EQ(row.rows[0].str(1), "หัวหน้า ใหญ่");
    EXPECT_EQ(row.rows[0].str(2), "0899999999");
    EXPECT_EQ(row.rows[0].str(3), "boss@example.com");
    // The password is not stored as given.
    EXPECT_NE(row.rows[0].str(4), "bosspass1");

    auto admin = login(http(), "boss", "bosspass1");
    // The new account can log in and receives a 64-character token.
    EXPECT_EQ(admin.token.size(), 64u);

    // A repeated username, then a repeated email: each must end with status 1 and a message.
    for (auto [user, email] : {std::pair{"boss", "other@example.com"}, std::pair{"boss2", "boss@example.com"}}) {
        SCOPED_TRACE(user);
        auto dup = createAdmin(database(), user, email, "x123456");
        EXPECT_EQ(dup.exitStatus, 1);
        EXPECT_FALSE((dup.out + dup.err).empty()) << "no message for the failure";
    }
    // Neither failed create-admin command added a row.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM users"), "1");
}

TEST_F(CoreTest, AdminGateNeedsAnAdministratorToken) {
    auto volunteer = registerAndLogin(http(), {.username = "vol1", .role = "volunteer"});
    auto admin = createAdminAndLogin(database(), http(), "root1");
    ASSERT_FALSE(volunteer.token.empty());
    ASSERT_FALSE(admin.token.empty());

    struct Case {
        const char* name;
        Headers headers;
        bool allowed;
    };
    const std::string adminId = "X-User-ID: " + std::to_string(admin.userId);
    // Only the token decides: a volunteer claiming the admin id is refused, an admin token with no
    // claim is allowed, and the scheme name matches regardless of case but must be Bearer.
    const Case cases[] = {
        {"no token", {}, false},
        {"volunteer token", volunteer.auth(), false},
        {"volunteer token claiming the admin id", {adminId, "Authorization: Bearer " + volunteer.token}, false},
        {"unknown token", {adminId, "Authorization: Bearer " + std::string(64, 'a')}, false},
        {"admin token in another scheme", {adminId, "Authorization: Basic " + admin.token}, false},
        {"admin token", admin.auth(), true},
        {"admin token, scheme in lower case", {adminId, "Authorization: bearer " + admin.token}, true},
        {"admin token without user id", {"Authorization: Bearer " + admin.token}, true},
    };
    // The gate's check runs in-process: it reads tokens and roles from the same database
    // the server wrote them to.
    pawlert::Identity identity(database().store(), 3600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pawlert::Request req;
        req.method = "GET";
        req.path = "/api/admin/users";
        // Each header line is split at its first ": " into name and value; every line in the table
        // contains one.
        for (const std::string& line : c.headers) {
            auto colon = line.find(": ");
            req.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
        }
        // Only the Authorization value is read; the X-User-ID lines in the table play no part in
        // the gate.
        EXPECT_EQ(now(identity.isAdmin(pawlert::bearerToken(req.header("Authorization")))), c.allowed);
    }
}

TEST_F(CoreTest, ClaimedUserMustMatchTheToken) {
    auto a = registerAndLogin(http(), {.username = "alice"});
    auto b = registerAndLogin(http(), {.username = "bob"});
    const std::string aId = "X-User-ID: " + std::to_string(a.userId);
    struct Case {
        const char* name;
        Headers headers;
        long status;
    };
    // Header name and scheme match regardless of case, but the token must match exactly. Every
    // mismatch gives 400 "Invalid user_id" here, not 401.
    const Case cases[] = {
        {"own token", a.auth(), 200},
        {"scheme in lower case", {aId, "authorization: bearer " + a.token}, 200},
        {"another user's token", {aId, "Authorization: Bearer " + b.token}, 400},
        {"no token", {aId}, 400},
        {"token altered",
         {aId, "Authorization: Bearer " + a.token.substr(0, 63) + (a.token[63] == '0' ? "1" : "0")},
         400},
        {"token in upper case",
         {aId, "Authorization: Bearer " +
                   [&] {
                       std::string t = a.token;
                       for (auto& ch : t) ch = static_cast<char>(std::toupper(ch));
                       return t;
                   }()},
         400},
        {"no space after scheme", {aId, "Authorization: Bearer" + a.token}, 400},
        {"other scheme", {aId, "Authorization: Token " + a.token}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http().get("/api/profile", c.headers);
        // Successes check only the status; every refusal must also carry the plain-text message.
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << r.body;
        } else {
            expectPlainError(r, 400, "Invalid user_id");
        }
    }
}

}  // namespace
}  // namespace apitest
