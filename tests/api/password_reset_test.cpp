// Password reset by a mailed code, against a real SMTP server on loopback: aiosmtpd
// (tests/tools/smtp_server.py) with STARTTLS and AUTH PLAIN, its certificates signed by a
// throwaway authority (tests/tools/make_test_certs.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace apitest {
namespace {

namespace fs = std::filesystem;

// Helper scripts live in the source tree, found through PAWLERT_SOURCE_DIR, so the tests do not
// depend on the working directory.
const std::string kTools = std::string(PAWLERT_SOURCE_DIR) + "/tests/tools";
// The same credentials go to the loopback server's command line and, through smtpEnv, to the
// service. The wrong-password case works by overriding only the service's copy.
const std::string kSmtpUser = "mailer";
const std::string kSmtpPassword = "mail-secret";
const std::string kFrom = "no-reply@pawlert.test";

// Exact success bodies compared whole by expectJson. expires_in 600 matches the 600 seconds
// between created_at and expires_at checked in the first test.
const std::string kSent = R"({"expires_in":600,"message":"ส่งรหัส OTP ไปยังอีเมลเรียบร้อยแล้ว","success":true})";
// An address with no account gets a success too, so the reply does not reveal whether an account
// exists.
const std::string kNotFound = R"({"message":"หากอีเมลนี้มีอยู่ในระบบ จะได้รับรหัส OTP","success":true})";
const std::string kResetDone = R"({"message":"เปลี่ยนรหัสผ่านสำเร็จ กรุณาเข้าสู่ระบบใหม่","success":true})";
// One refusal covers wrong, spent, superseded and expired codes and addresses without an account.
const std::string kBadCode = "OTP ไม่ถูกต้องหรือหมดอายุแล้ว";
// The send failure's reason follows this prefix in the 500 body.
const std::string kSendFailed = "ไม่สามารถส่ง OTP ไปยังอีเมลได้: ";
const std::string kTooManyRequests = "ขอรหัส OTP บ่อยเกินไป กรุณาลองใหม่ภายหลัง";
const std::string kTooManyGuesses = "ใส่รหัส OTP ผิดหลายครั้งเกินไป กรุณาลองใหม่ภายหลัง";
// Limits high enough for tests that ask for many codes.
const std::map<std::string, std::string> kNoLimits = {{"RESET_MAX_REQUESTS_PER_ACCOUNT", "100000"},
                                                      {"RESET_MAX_REQUESTS_PER_ADDRESS", "100000"},
                                                      {"RESET_MAX_GUESSES_PER_DAY", "100000"}};

// The mail as it must arrive (the transport ends the last line with CR LF).
std::string expectedMail(const std::string& to, const std::string& code) {
    // Every line, the last included, ends in CR LF, and the code sits on its own line. codeIn's
    // pattern depends on that.
    return "From: " + kFrom + "\r\nTo: " + to +
           "\r\nSubject: Pawlert - รหัส OTP สำหรับรีเซ็ตรหัสผ่าน\r\n"
           "Content-Type: text/plain; charset=UTF-8\r\n"
           "\r\n"
           "สวัสดี\r\n"
           "\r\n"
           "มีการขอรีเซ็ตรหัสผ่านสำหรับบัญชี Pawlert\r\n"
           "\r\n"
           "รหัส OTP ของคุณคือ: " +
           code +
           "\r\n"
           "\r\n"
           "รหัสนี้ใช้ได้ภายใน 10 นาที\r\n"
           "\r\n"
           "หากคุณไม่ได้เป็นผู้ขอ กรุณาเพิกเฉยต่ออีเมลนี้\r\n";
}

// The test authority and its server certificates, made once per test program.
class Certificates {
public:
    // A function-local static, so the script runs once, on the first call, and the destructor
    // removes the directory at program exit.
    static const Certificates& get() {
        static Certificates certs;
        return certs;
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~Certificates() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string ca() const { return dir_ + "/ca.pem"; }
    std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

private:
    // The directory name carries the process id, so test programs run side by side do not share
    // certificates. The script gets only PATH in its environment and 60 seconds. A failure becomes
    // a test failure rather than an exception, so later steps still run.
    Certificates() : dir_((fs::temp_directory_path() / ("pawlert-certs-" + std::to_string(getpid()))).string()) {
        const char* path = std::getenv("PATH");
        CommandResult r = runCommand({kTools + "/make_test_certs.sh", dir_}, {{"PATH", path ? path : "/usr/bin:/bin"}},
                                     "", std::chrono::seconds(60));
        if (r.exitStatus != 0) ADD_FAILURE() << "make_test_certs.sh: " << r.out << r.err;
    }
    std::string dir_;
};

struct Mail {
    std::string from;
    std::vector<std::string> to;
    bool tls = false;
    std::string login;
    std::string data;
};

// cert names a certificate pair made by Certificates, either "server" or "other"; offerAuth false
// passes --no-auth.
struct MailOptions {
    std::string cert = "server";  // empty: no STARTTLS (AUTH offered in the clear)
    bool offerAuth = true;
};

// The loopback SMTP server, keeping each message it accepts as files.
class MailServer {
public:
    // Starts the Python server, which writes accepted mail under mail and its listening port to
    // the file port, both in the process's directory. It polls every 20 ms for up to 20 s and
    // returns once the port file appears. If the server exits or time runs out, port stays 0 and a
    // failure is recorded.
    explicit MailServer(const MailOptions& o = {}) {
        const Certificates& certs = Certificates::get();
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         kTools + "/smtp_server.py",
                                         "--out",
                                         "mail",
                                         "--port-file",
                                         "port",
                                         "--user",
                                         kSmtpUser,
                                         "--password",
                                         kSmtpPassword};
        if (!o.cert.empty()) {
            for (const std::string& a :
                 {std::string("--cert"), certs.cert(o.cert), std::string("--key"), certs.key(o.cert)})
                argv.push_back(a);
        }
        if (!o.offerAuth) argv.push_back("--no-auth");
        process_ = std::make_unique<BackgroundProcess>(argv);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && process_->running()) {
            if (fs::exists(process_->dir() + "/port")) {
                port_ = std::atoi(readFile(process_->dir() + "/port").c_str());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the SMTP test server did not start: " << process_->outputText();
    }

    int port() const { return port_; }

    // The delivered messages, in order of arrival.
    std::vector<Mail> mails() const {
        // Envelope file stems sorted by name; a missing mail directory means no mail yet and gives
        // an empty list.
        std::vector<std::string> names;
        std::string dir = process_->dir() + "/mail";
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
        std::sort(names.begin(), names.end());
        std::vector<Mail> out;
        for (const std::string& n : names) {
            boost::json::object env = boost::json::parse(readFile(dir + "/" + n + ".json")).as_object();
            Mail m;
            m.from = env.at("mail_from").as_string().c_str();
            for (const auto& r : env.at("rcpt_tos").as_array()) m.to.emplace_back(r.as_string().c_str());
            m.tls = env.at("tls").as_bool();
            // A login that is not a string, as when no AUTH took place, leaves the field empty.
            if (env.at("login").is_string()) m.login = env.at("login").as_string().c_str();
            m.data = readFile(dir + "/" + n + ".eml");
            out.push_back(std::move(m));
        }
        return out;
    }

    // Connections the server accepted.
    std::size_t connections() const { return splitLines(readFile(process_->dir() + "/mail/connections.log")).size(); }

private:
    // The server process, whose directory holds the port file and the mail.
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

// A TCP listener that never accepts: the kernel completes the handshake and nothing is ever said.
class SilentServer {
public:
    // Port 0 lets the kernel choose a free loopback port, which getsockname then reads back.
    // Because of listen's backlog of 8, the service's connect succeeds, but with no accept and no
    // write, no SMTP greeting ever arrives.
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "silent listener: " << std::strerror(errno);
        port_ = ntohs(addr.sin_port);
    }
    // Closing the socket ends the listener with the object.
    ~SilentServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The code in a delivered reset mail.
std::string codeIn(const Mail& m) {
    // Captures the six digits after the mail's code label up to its CR LF. "<no code>" keeps a
    // missing code a visible mismatch rather than an exception.
    std::smatch match;
    static const std::regex kCode("รหัส OTP ของคุณคือ: ([0-9]{6})\r\n");
    return std::regex_search(m.data, match, kCode) ? match[1].str() : std::string("<no code>");
}

// Another six-digit code than the given one.
std::string otherCode(const std::string& code) {
    // Adds one modulo 1,000,000 and zero-pads to six digits, so "000123" gives "000124" and
    // "999999" gives "000000". Eight bytes hold the six digits and the terminating NUL.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06d", (std::atoi(code.c_str()) + 1) % 1000000);
    return buf;
}

// Each test calls start first. mail_ stays reachable so a test can inspect what was delivered and
// how many connections were made.
class PasswordResetTest : public ApiTest {
protected:
    // A mail server and the service pointed at it; env entries replace the SMTP settings,
    // unset removes some.
    void start(const MailOptions& mail = {}, const std::map<std::string, std::string>& env = {},
               const std::vector<std::string>& unset = {}) {
        server_.reset();  // the old service first: it may be using the old mail server
        mail_ = std::make_unique<MailServer>(mail);
        ServerOptions options;
        // The SMTP settings come first, then each env entry overrides or adds one, and unset
        // removes the named variables from the service's environment.
        options.env = smtpEnv(mail_->port());
        for (const auto& [k, v] : env) options.env[k] = v;
        options.unset = unset;
        ASSERT_TRUE(startServer(options).ready());
    }
    // TLS_CA_FILE points the service at the throwaway authority, so the "server" certificate
    // verifies and the "other" one fails on its name.
    static std::map<std::string, std::string> smtpEnv(int port) {
        return {{"SMTP_HOST", "127.0.0.1"},   {"SMTP_PORT", std::to_string(port)},
                {"SMTP_USERNAME", kSmtpUser}, {"SMTP_PASSWORD", kSmtpPassword},
                {"SMTP_FROM", kFrom},         {"TLS_CA_FILE", Certificates::get().ca()}};
    }

    // jsonString escapes quotes and control characters, so addresses with line breaks reach the
    // service intact as JSON strings.
    Response forgot(const std::string& email) {
        return http().json("POST", "/api/forgot-password", R"({"email":)" + jsonString(email) + "}");
    }
    Response reset(const std::string& email, const std::string& otp, const std::string& password) {
        return http().json("POST", "/api/reset-password",
                           R"({"email":)" + jsonString(email) + R"(,"otp":)" + jsonString(otp) + R"(,"new_password":)" +
                               jsonString(password) + "}");
    }
    // Asks for a code and returns it from the mail that arrived.
    std::string requestCode(const std::string& email) {
        // Counts mail before and after. The new mail must already be on disk when forgot replies,
        // and exactly one must have arrived.
        std::size_t before = mail_->mails().size();
        Response r = forgot(email);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<Mail> mails = mail_->mails();
        if (mails.size() != before + 1) {
            ADD_FAILURE() << "expected one new mail, have " << mails.size() - before;
            return "<no mail>";
        }
        return codeIn(mails.back());
    }
    // Codes not yet used, counted as text.
    std::string openCodes(std::int64_t userId) {
        return database().scalar("SELECT COUNT(*) FROM password_reset_otps WHERE user_id = ? AND used = 0", {userId});
    }
    long loginStatus(const std::string& username, const std::string& password) {
        return http()
            .json("POST", "/api/login",
                  R"({"username":)" + jsonString(username) + R"(,"password":)" + jsonString(password) + "}")
            .status;
    }

    // Refused as past a limit: the message, and the whole seconds to wait, 1 to maxWait.
    void expectLimited(const Response& r, const std::string& message, long maxWait) {
        // Besides status and message, Retry-After must be whole seconds with no leading zero
        // within the last minute of maxWait: for maxWait 900, values 840 to 900 pass.
        expectPlainError(r, 429, message);
        std::string wait = r.header("Retry-After");
        ASSERT_TRUE(std::regex_match(wait, std::regex("[1-9][0-9]*"))) << "Retry-After: " << wait;
        EXPECT_LE(std::stol(wait), maxWait);
        EXPECT_GE(std::stol(wait), maxWait - 60);
    }
    // Lets the windows of the counters of one kind end now, as if their time had passed.
    void endWindows(const std::string& scope) {
        // The next request of that scope then finds its window over and starts a fresh count.
        database().exec("UPDATE attempt_counts SET window_end = UTC_TIMESTAMP(6) WHERE scope = ?", {scope});
    }
    // Waits until n requests of the service run an UPDATE beginning with statementStart
    // (waiting for a lock held by the test); false when they do not within 10 s.
    bool waitForUpdates(int n, const std::string& statementStart) {
        // Counts this database's statements in state 'Updating' whose text starts with the prefix.
        // Up to 200 tries at 50 ms gives the 10 s limit; the counts are compared as text.
        auto waiting = [&] {
            return database().scalar(
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE db = DATABASE() AND state = 'Updating'"
                " AND info LIKE CONCAT(?, '%')",
                {statementStart});
        };
        for (int tries = 0; tries < 200 && waiting() != std::to_string(n); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return waiting() == std::to_string(n);
    }

    std::unique_ptr<MailServer> mail_;
};

// One address in two spellings, STARTTLS with AUTH, the exact mail, the code's lifetime and a
// trimmed, character-counted password.
TEST_F(PasswordResetTest, TheCodeArrivesOverStartTlsWithAuthAndResetsThePassword) {
    start();
    const std::string stored = "Somchai.K@Example.com";
    Account somchai = registerAndLogin(http(), {.username = "somchai", .email = stored});

    // Typed with other letter case and spaces: found, and mailed to the address as stored.
    expectJson(forgot("  somchai.k@example.com "), 200, kSent);
    std::vector<Mail> mails = mail_->mails();
    ASSERT_EQ(mails.size(), 1u);
    const Mail& m = mails[0];
    EXPECT_EQ(m.from, kFrom);
    EXPECT_EQ(m.to, std::vector<std::string>{stored});
    EXPECT_TRUE(m.tls) << "the message went out before STARTTLS";
    EXPECT_EQ(m.login, kSmtpUser);
    std::string code = codeIn(m);
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << m.data;
    EXPECT_EQ(m.data, expectedMail(stored, code));
    EXPECT_EQ(database().scalar("SELECT TIMESTAMPDIFF(SECOND, created_at, expires_at) FROM password_reset_otps"),
              "600");

    // Six Thai letters are six characters, whatever their bytes.
    const std::string thai = "กขคงจฉ";
    // The surrounding spaces are trimmed: login succeeds with the six Thai letters alone.
    expectJson(reset(stored, code, "  " + thai + " "), 200, kResetDone);
    EXPECT_EQ(loginStatus("somchai", thai), 200);
    EXPECT_EQ(loginStatus("somchai", somchai.password), 401);
    std::string hash = database().scalar("SELECT password_hash FROM users WHERE user_id = ?", {somchai.userId});
    // The new password is stored as an Argon2id hash.
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;

    // Spent: the same code again is refused.
    expectPlainError(reset(stored, code, "another-password"), 401, kBadCode);
}

// kNoLimits is needed here: the loop may ask for the code many times, well past three requests in
// 15 minutes for one account.
TEST_F(PasswordResetTest, NewCodesSupersedeOldOnesKeepLeadingZerosAndExpire) {
    start({}, kNoLimits);
    registerUser(http(), {.username = "malee", .email = "malee@example.test"});

    // Ask until a code begins with 0 (one in ten does); every earlier code is superseded.
    std::string previous, code;
    // Each pass asks for a fresh code and checks that the previous one is now refused. The chance
    // of no leading zero in 200 codes is 0.9^200, negligible.
    for (int i = 0; i < 200; ++i) {
        code = requestCode("malee@example.test");
        if (!previous.empty()) expectPlainError(reset("malee@example.test", previous, "new-secret"), 401, kBadCode);
        // Stopping at the first failure keeps a broken run from making up to 200 requests.
        if (code.starts_with('0') || HasFailure()) break;
        previous = code;
    }
    ASSERT_TRUE(code.starts_with('0')) << "no code with a leading zero in 200 requests";
    ASSERT_EQ(code.size(), 6u);
    expectJson(reset("malee@example.test", code, "new-secret"), 200, kResetDone);

    // Ten minutes later the code is refused.
    std::string late = requestCode("malee@example.test");
    // Expiry is simulated by moving expires_at one second into the past instead of waiting ten
    // minutes.
    database().exec("UPDATE password_reset_otps SET expires_at = NOW() - INTERVAL 1 SECOND WHERE otp = ?", {late});
    expectPlainError(reset("malee@example.test", late, "newer-secret"), 401, kBadCode);
}

TEST_F(PasswordResetTest, APlainConnectionIsEnoughOnThisMachine) {
    // An empty cert starts the server without STARTTLS. The service still logs in, sending AUTH
    // over the plain loopback connection.
    start({.cert = ""});
    registerUser(http(), {.username = "local", .email = "local@example.test"});
    expectJson(forgot("local@example.test"), 200, kSent);
    std::vector<Mail> mails = mail_->mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].tls);
    EXPECT_EQ(mails[0].login, kSmtpUser);
}

// Each case restarts both servers and registers a new account. Afterwards no code is open, yet
// exactly one row exists: the code was stored and then withdrawn. connects tells whether the
// service reached the server; configuration errors are refused before connecting.
TEST_F(PasswordResetTest, AFailedSendingAnswers500AndWithdrawsTheCode) {
    struct Case {
        std::string name;
        MailOptions mail;
        std::map<std::string, std::string> env;
        std::vector<std::string> unset;
        std::string message;  // exact, or (with contains) the prefix after kSendFailed
        std::string contains;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"wrong SMTP password", {}, {{"SMTP_PASSWORD", "wrong"}}, {}, "", "535", true},
        {"no AUTH offered",
         {.offerAuth = false},
         {},
         {},
         "the SMTP server does not offer authentication (AUTH)",
         "",
         true},
        {"certificate for another name", {.cert = "other"}, {}, {}, "", "127.0.0.1", true},
        {"certificate of an unknown authority", {}, {}, {"TLS_CA_FILE"}, "", "certificate", true},
        {"SMTP_HOST unset", {}, {}, {"SMTP_HOST"}, "ยังไม่ได้ตั้งค่า SMTP ในไฟล์ .env", "", false},
        {"SMTP_FROM empty", {}, {{"SMTP_FROM", ""}}, {}, "ยังไม่ได้ตั้งค่า SMTP ในไฟล์ .env", "", false},
        {"SMTP_PORT not a number", {}, {{"SMTP_PORT", "25x"}}, {}, "SMTP_PORT ไม่ถูกต้อง", "", false},
        {"SMTP_FROM with a line break",
         {},
         {{"SMTP_FROM", "no-reply@pawlert.test\r\nBcc: someone@example.test"}},
         {},
         "sender address refused: it contains a line break",
         "",
         false},
        {"SMTP_FROM with an angle bracket",
         {},
         {{"SMTP_FROM", "no-reply@pawlert.test> SIZE=1"}},
         {},
         "sender address refused: it contains '<' or '>'",
         "",
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.mail, c.env, c.unset);
        std::string email = "user" + std::to_string(++n) + "@example.test";
        std::int64_t id = registerUser(http(), {.username = "user" + std::to_string(n), .email = email});

        Response r = forgot(email);
        // With contains set, only the prefix and a fragment are checked, since the full text comes
        // from the TLS or SMTP layer.
        if (c.contains.empty()) {
            expectPlainError(r, 500, kSendFailed + c.message);
        } else {
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(r.body.starts_with(kSendFailed)) << r.body;
            EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
        }
        EXPECT_EQ(openCodes(id), "0");
        EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM password_reset_otps WHERE user_id = ?", {id}), "1");
        EXPECT_TRUE(mail_->mails().empty());
        EXPECT_EQ(mail_->connections() > 0, c.connects);
    }
}

// With SMTP_TIMEOUT_SECONDS set to 1, the reply takes at least 0.9 s and well under 10 s, so the
// set timeout ends the wait on a server that never greets.
TEST_F(PasswordResetTest, ASilentServerEndsInATimeOut) {
    SilentServer silent;
    start({}, {{"SMTP_PORT", std::to_string(silent.port())}, {"SMTP_TIMEOUT_SECONDS", "1"}});
    std::int64_t id = registerUser(http(), {.username = "waiting", .email = "waiting@example.test"});

    auto begin = std::chrono::steady_clock::now();
    Response r = forgot("waiting@example.test");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with(kSendFailed)) << r.body;
    EXPECT_TRUE(std::regex_search(r.body, std::regex("timed out|timeout"))) << r.body;
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 10);
    EXPECT_EQ(openCodes(id), "0");
}

// Registration accepts these addresses, but sending refuses each one as a recipient, naming the
// reason. The single connection count of 0 at the end covers every case.
TEST_F(PasswordResetTest, AddressesThatCouldInjectAreRefusedBeforeConnecting) {
    start();
    struct Case {
        std::string email;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"victim@example.test\r\nBcc: thief@example.test", "it contains a line break"},
        {"victim@example.test\nBcc: thief@example.test", "it contains a line break"},
        {"victim@example.test\rX", "it contains a line break"},
        {"victim\t@example.test", "it contains a control character"},
        {std::string("victim@example.test") + '\x7f', "it contains a control character"},
        {"victim@example.test>\r\nRCPT TO:<thief@example.test", "it contains '<' or '>'"},
        {"<victim@example.test", "it contains '<' or '>'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.email);
        std::int64_t id = registerUser(http(), {.username = "victim" + std::to_string(++n), .email = c.email});
        expectPlainError(forgot(c.email), 500, kSendFailed + "recipient address refused: " + c.reason);
        EXPECT_EQ(openCodes(id), "0");
    }
    EXPECT_EQ(mail_->connections(), 0u);
}

// Wrong guesses are counted per account, under every spelling of its address and across
// its codes: a new code does not start the count again. Past ten a day even the right code
// is refused until the day is over; an address without an account meets the same limit.
TEST_F(PasswordResetTest, TheDailyGuessBudgetSpansNewCodesAndSpellings) {
    // The account can take four wrong guesses under four spellings, then the right code resets it.
    // No reset-guess counter rows remain, so a successful reset clears the count.
    start();
    // Wrong guesses leave the code usable; a reset starts the count again.
    registerUser(http(), {.username = "dao", .email = "dao@example.test"});
    std::string code = requestCode("dao@example.test");
    for (const char* spelling : {"dao@example.test", "DAO@example.test", "Dao@Example.test", "dAo@EXAMPLE.TEST"})
        expectPlainError(reset(spelling, otherCode(code), "dao-new-secret"), 401, kBadCode);
    expectJson(reset("DAO@EXAMPLE.test", code, "dao-new-secret"), 200, kResetDone);
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM attempt_counts WHERE scope = 'reset-guess'"), "0");

    // Five wrong guesses, a new code and five more make ten. The eleventh attempt is refused even
    // with the right code, and so is the next attempt with a newer code. Three code requests fit
    // exactly within the account's three per 15 minutes.
    std::int64_t nok = registerUser(http(), {.username = "nok", .email = "nok@example.test"});
    code = requestCode("nok@example.test");
    for (const char* spelling :
         {"nok@example.test", "NOK@example.test", "Nok@Example.Test", "nOk@EXAMPLE.test ", "noK@example.TEST"})
        expectPlainError(reset(spelling, otherCode(code), "nok-new-secret"), 401, kBadCode);
    code = requestCode("nok@example.test");
    for (int i = 0; i < 5; ++i)
        expectPlainError(reset("nok@example.test", otherCode(code), "nok-new-secret"), 401, kBadCode);
    expectLimited(reset("nok@example.test", code, "nok-new-secret"), kTooManyGuesses, 24 * 3600);
    code = requestCode("NOK@example.test");
    expectLimited(reset("nok@example.test", code, "nok-new-secret"), kTooManyGuesses, 24 * 3600);
    // Only the newest of the three codes is open, and the password set at registration still logs
    // in.
    EXPECT_EQ(openCodes(nok), "1");
    EXPECT_EQ(loginStatus("nok", "secret123"), 200);

    // The day is over: the open code works.
    endWindows("reset-guess");
    expectJson(reset("nok@example.test", code, "nok-new-secret"), 200, kResetDone);
    EXPECT_EQ(loginStatus("nok", "nok-new-secret"), 200);

    // No account, no code: the same answers in the same order.
    for (int i = 0; i < 10; ++i) expectPlainError(reset("ghost@example.test", "123456", "ghost-secret"), 401, kBadCode);
    expectLimited(reset("GHOST@example.test", "123456", "ghost-secret"), kTooManyGuesses, 24 * 3600);
}

// Codes are requested at most three times in 15 minutes per account (any spelling of its
// address) and per address without an account alike, and a set number of times per client
// address; a refused request sends nothing and stores no code.
TEST_F(PasswordResetTest, CodeRequestsAreLimitedPerAccountAndPerClientAddress) {
    // The per-client limit is set to 8. Each address may request three codes; the fourth, in
    // another spelling, is refused with at most 900 seconds to wait.
    start({}, {{"RESET_MAX_REQUESTS_PER_ADDRESS", "8"}});
    std::int64_t lek = registerUser(http(), {.username = "lek", .email = "lek@example.test"});
    for (int i = 0; i < 3; ++i) expectJson(forgot("lek@example.test"), 200, kSent);
    expectLimited(forgot(" LEK@example.test"), kTooManyRequests, 900);
    for (int i = 0; i < 3; ++i) expectJson(forgot("ghost@example.test"), 200, kNotFound);
    expectLimited(forgot("Ghost@Example.test"), kTooManyRequests, 900);
    // Three mails only, all for the account; the address without one got none.
    EXPECT_EQ(mail_->mails().size(), 3u);
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM password_reset_otps WHERE user_id = ?", {lek}), "3");

    // Six requests were counted for this client; two more, then every address is refused.
    expectJson(forgot("first@example.test"), 200, kNotFound);
    expectJson(forgot("second@example.test"), 200, kNotFound);
    expectLimited(forgot("third@example.test"), kTooManyRequests, 900);

    // Fifteen minutes later.
    endWindows("reset-request");
    endWindows("reset-request-address");
    std::string code = requestCode("lek@example.test");
    expectJson(reset("lek@example.test", code, "lek-new-secret"), 200, kResetDone);
}

// A reset that fails midway (here the revocation of the account's sessions, refused by a
// trigger the test puts on session_tokens) leaves everything as it was: the code is still
// open, the old password still logs in and the old session still works; once the fault is
// gone, the same code resets the password.
TEST_F(PasswordResetTest, AResetThatFailsMidwayChangesNothing) {
    start();
    Account tom = registerAndLogin(http(), {.username = "tom", .email = "tom@example.test"});
    std::string code = requestCode("tom@example.test");
    std::string hash = database().scalar("SELECT password_hash FROM users WHERE user_id = ?", {tom.userId});
    // The trigger raises SQLSTATE 45000 on any delete from session_tokens, so the reset fails at
    // the point where sessions are revoked.
    ASSERT_TRUE(
        now(database().db().execText("CREATE TRIGGER refuse_revocation BEFORE DELETE ON session_tokens FOR EACH ROW"
                                     " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'revocation refused'"))
            .ok());

    // The reply is a 500 whose body carries the trigger's message after the reset-failure prefix.
    Response r = reset("tom@example.test", code, "tom-new-secret");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("เปลี่ยนรหัสผ่านไม่สำเร็จ: ")) << r.body;
    EXPECT_NE(r.body.find("revocation refused"), std::string::npos) << r.body;
    // Everything is as before: the code is still open, the hash is unchanged, the session still
    // works and the old password still logs in.
    EXPECT_EQ(openCodes(tom.userId), "1");
    EXPECT_EQ(database().scalar("SELECT password_hash FROM users WHERE user_id = ?", {tom.userId}), hash);
    EXPECT_EQ(http().get("/api/profile", tom.auth()).status, 200);
    EXPECT_EQ(loginStatus("tom", tom.password), 200);

    ASSERT_TRUE(now(database().db().execText("DROP TRIGGER refuse_revocation")).ok());
    // Once the trigger is gone, the same code succeeds, and the old session is then refused.
    expectJson(reset("tom@example.test", code, "tom-new-secret"), 200, kResetDone);
    EXPECT_EQ(loginStatus("tom", "tom-new-secret"), 200);
    expectPlainError(http().get("/api/profile", tom.auth()), 400, "Invalid user_id");
}

// Two resets with one code. A transaction of the test holds the code's row until both have
// found the code and wait to spend it, so they truly overlap there: one sets its password,
// the other is refused, whatever order they would otherwise run in.
TEST_F(PasswordResetTest, TwoResetsWithOneCodeLetExactlyOneThrough) {
    // Three rounds, each with a new code; this is exactly three requests within the account's
    // 15-minute limit.
    start();
    registerUser(http(), {.username = "kanya", .email = "kanya@example.test"});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string code = requestCode("kanya@example.test");
        // The test's transaction locks the unused code's row FOR UPDATE, so both resets block at
        // the UPDATE that spends it.
        pawlert::sql::Tx hold = now(database().db().begin());
        ASSERT_TRUE(hold.ok()) << hold.error();
        ASSERT_TRUE(
            now(hold.execute("SELECT id FROM password_reset_otps WHERE otp = ? AND used = FALSE FOR UPDATE", code))
                .ok());
        const std::string passwords[2] = {"first-" + std::to_string(round), "second-" + std::to_string(round)};
        Response replies[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // Each thread has its own client, so the two requests go out on separate
                // connections at the same time.
                Http client(server());
                replies[i] = client.json("POST", "/api/reset-password",
                                         R"({"email":"kanya@example.test","otp":")" + code + R"(","new_password":")" +
                                             passwords[i] + R"("})");
            });
        // Both requests are seen waiting at the spending UPDATE before the commit releases the
        // row.
        EXPECT_TRUE(waitForUpdates(2, "UPDATE password_reset_otps SET used = TRUE WHERE id"));
        EXPECT_EQ(now(hold.commit()), "");
        for (auto& t : threads) t.join();

        // Which request wins is not fixed; the checks that follow require exactly one 200 and one
        // refusal.
        int winner = replies[0].status == 200 ? 0 : 1;
        expectJson(replies[winner], 200, kResetDone);
        expectPlainError(replies[1 - winner], 401, kBadCode);
        // Only the winner's password logs in.
        EXPECT_EQ(loginStatus("kanya", passwords[winner]), 200);
        EXPECT_EQ(loginStatus("kanya", passwords[1 - winner]), 401);
    }
}

TEST_F(PasswordResetTest, ADatabaseFailureWhileFindingTheAccountIsNoSuccess) {
    start();
    // Renaming the users table makes the account lookup fail while leaving the data intact.
    database().exec("RENAME TABLE users TO users_away");
    Response r = forgot("anyone@example.test");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with("ค้นหาบัญชีไม่สำเร็จ: ")) << r.body;
    // The 500 body carries the lookup prefix and the server's message, which names the missing
    // table.
    EXPECT_NE(r.body.find("users"), std::string::npos) << r.body;

    database().exec("RENAME TABLE users_away TO users");
    // With the table back, the same address gets the ordinary no-account answer and no SMTP
    // connection is made.
    expectJson(forgot("anyone@example.test"), 200, kNotFound);
    EXPECT_EQ(mail_->connections(), 0u);
}

TEST_F(PasswordResetTest, AResetRevokesTheAccountsSessionTokens) {
    start();
    // Two sessions of one account and one session of another, each checked to work before the
    // reset.
    Account first = registerAndLogin(http(), {.username = "preecha", .email = "preecha@example.test"});
    Account second = login(http(), "preecha", first.password);
    Account other = registerAndLogin(http(), {.username = "other", .email = "other@example.test"});
    for (const Account* a : {&first, &second, &other}) ASSERT_EQ(http().get("/api/profile", a->auth()).status, 200);

    std::string code = requestCode("preecha@example.test");
    expectJson(reset("preecha@example.test", code, "fresh-secret"), 200, kResetDone);

    // Both of the account's sessions are refused and their rows are deleted; the other account's
    // session is untouched.
    for (const Account* a : {&first, &second})
        expectPlainError(http().get("/api/profile", a->auth()), 400, "Invalid user_id");
    EXPECT_EQ(http().get("/api/profile", other.auth()).status, 200);
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM session_tokens WHERE user_id = ?", {first.userId}), "0");
    // A fresh login with the new password works again.
    Account again = login(http(), "preecha", "fresh-secret");
    EXPECT_EQ(http().get("/api/profile", again.auth()).status, 200);
}

// The method, the JSON shape, missing fields and password length are each refused with their own
// message. Input is trimmed first: "  abc  " counts three characters, and five Thai letters count
// five. A well-formed reset with a wrong code gets the ordinary refusal.
TEST_F(PasswordResetTest, RequestsAreCheckedBeforeAnythingHappens) {
    start();
    registerUser(http(), {.username = "somsak", .email = "somsak@example.test"});
    struct Case {
        std::string method, path, body;
        long status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/forgot-password", "", 405, "Method not allowed"},
        {"PUT", "/api/reset-password", "", 405, "Method not allowed"},
        {"POST", "/api/forgot-password", "{", 400, "Invalid request body"},
        {"POST", "/api/forgot-password", R"({"email":42})", 400, "Invalid request body"},
        {"POST", "/api/forgot-password", R"({"email":" \t "})", 400, "กรุณากรอกอีเมล"},
        {"POST", "/api/forgot-password", R"({})", 400, "กรุณากรอกอีเมล"},
        {"POST", "/api/reset-password", "", 400, "Invalid request body"},
        {"POST", "/api/reset-password", R"({"email":"somsak@example.test","otp":123456,"new_password":"abcdef"})", 400,
         "Invalid request body"},
        {"POST", "/api/reset-password", R"({"email":"somsak@example.test","otp":"  ","new_password":"abcdef"})", 400,
         "กรุณากรอกข้อมูลให้ครบถ้วน"},
        {"POST", "/api/reset-password", R"({"email":"somsak@example.test","otp":"123456"})", 400,
         "กรุณากรอกข้อมูลให้ครบถ้วน"},
        {"POST", "/api/reset-password", R"({"email":"somsak@example.test","otp":"123456","new_password":"  abc  "})",
         400, "รหัสผ่านใหม่ต้องมีอย่างน้อย 6 ตัวอักษร"},
        {"POST", "/api/reset-password", R"({"email":"somsak@example.test","otp":"123456","new_password":"กขคงจ"})", 400,
         "รหัสผ่านใหม่ต้องมีอย่างน้อย 6 ตัวอักษร"},
        {"POST", "/api/reset-password", R"({"email":"somsak@example.test","otp":"123456","new_password":"abcdef"})",
         401, kBadCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        // Cases other than POST go out through request, with no body.
        Response r = c.method == "POST" ? http().json("POST", c.path, c.body) : http().request(c.method, c.path);
        expectPlainError(r, c.status, c.message);
    }

    // An address without an account: the same answer as ever, and no mail.
    expectJson(forgot("nobody@example.test"), 200, kNotFound);
    EXPECT_EQ(mail_->connections(), 0u);
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM password_reset_otps"), "0");
}

}  // namespace
}  // namespace apitest
