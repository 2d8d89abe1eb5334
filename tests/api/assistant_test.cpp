// The AI assistant against a stand-in of the MaxPlus messages service: the exact request it
// sends, every kind of reply and failure, the question intake, bounded input, and the lane
// that keeps slow calls from taking every request thread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "harness.hpp"

// Declared so that posix_spawn can hand the child process this test process's own environment.
extern char** environ;

namespace apitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The texts the assistant answers with.
const std::string kNoKey = "ไม่พบ MAXPLUS_API_KEY ใน Backend";
// Expected when every place of the lane is taken: the answer comes at once, with no call made and
// no request recorded.
const std::string kBusy = "MaxPlus AI มีผู้ใช้งานจำนวนมากในขณะนี้ กรุณาลองใหม่อีกครั้งในอีกสักครู่";
// Expected when no reply arrives: the connection is closed, the time-out passes, the CA is
// unknown, or a held call is released.
const std::string kSendFailed = "ไม่สามารถเชื่อมต่อ MaxPlus AI ได้";
// Expected when the reply starts but is cut short before its body is complete.
const std::string kReadFailed = "อ่านข้อมูลจาก MaxPlus ไม่สำเร็จ";
// Expected when the call is refused before any connection is made, as with a base URL that is
// plain http.
const std::string kRequestFailed = "สร้าง Request ไปยัง MaxPlus ไม่สำเร็จ";
// Sent as the text part, and stored in chat_history, when a form carries a photo but no question.
const std::string kPhotoQuestion =
    "ช่วยวิเคราะห์ภาพสัตว์เลี้ยงนี้ และแนะนำการดูแลหรือการปฐมพยาบาลเบื้องต้นที่เหมาะสม โดยไม่วินิจฉัยโรคแทนสัตวแพทย์";
// The system text as it appears in the JSON body.
const std::string kSystemJson =
    R"("คุณคือ \"Pawlert AI\" ผู้ช่วยด้านการปฐมพยาบาลและดูแลสัตว์เลี้ยงของแอป Pawlert\n\nกฎสำคัญ:\n1. ตอบเป็นภาษาไทยเป็นหลัก\n2. ให้คำแนะนำเกี่ยวกับสัตว์เลี้ยง\n3. ตอบให้ตรงประเด็น\n4. เน้นการปฐมพยาบาลเบื้องต้น\n5. ห้ามวินิจฉัยโรคแทนสัตวแพทย์\n6. ตอบกระชับประมาณ 3-6 ประโยค")";

// A test CA and a certificate for 127.0.0.1 signed by it, made once per test run.
struct Certificates {
    // dir holds every generated file. ca is the root given to the server as TLS_CA_FILE. cert and
    // key are what the script serves.
    std::string dir, ca, cert, key;
};
// Removes the certificates' directory when the tests end.
struct RemoveAtExit {
    std::string dir;
    // Uses the error_code overload, so a failed delete during static destruction cannot throw.
    ~RemoveAtExit() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
// The function-local static is built on the first call only, so every StandIn in the run shares
// one CA. The pid in the directory name keeps two runs at the same time apart.
const Certificates& certificates() {
    static const Certificates certs = [] {
        Certificates c;
        c.dir = fs::temp_directory_path() / ("pawlert-standin-certs-" + std::to_string(getpid()));
        fs::create_directories(c.dir);
        c.ca = c.dir + "/ca.pem";
        c.cert = c.dir + "/server.pem";
        c.key = c.dir + "/server.key";
        writeFile(c.dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
        // Only PATH is passed to openssl, so the steps do not depend on the caller's environment.
        std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
        // The steps must run in this order. The first makes a self-signed CA and its key. The
        // second makes the server key and CSR. The third signs that CSR with the CA's key. Both
        // certificates are valid for two days.
        const std::vector<std::vector<std::string>> steps = {
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", c.dir + "/ca.key", "-out", c.ca, "-days", "2", "-subj", "/CN=Pawlert Test CA"},
            {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", c.key, "-out", c.dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
            {"/usr/bin/openssl", "x509", "-req", "-in", c.dir + "/server.csr", "-CA", c.ca, "-CAkey", c.dir + "/ca.key",
             "-CAcreateserial", "-out", c.cert, "-days", "2", "-extfile", c.dir + "/ext.cnf"},
        };
        // A failed step is recorded but does not stop the others. The struct is returned anyway,
        // so the failure also shows up later as a StandIn that never starts.
        for (const auto& argv : steps) {
            CommandResult r = runCommand(argv, env, "");
            if (r.exitStatus != 0) ADD_FAILURE() << argv[0] << " " << argv[1] << ": " << r.err;
        }
        return c;
    }();
    // This second static is constructed after certs and so is destroyed before it at exit, and its
    // destructor deletes the whole directory.
    static const RemoveAtExit removeCerts{certs.dir};
    return certs;
}

// The stand-in messages service (tests/tools/maxplus_standin.py) in a directory of its own.
class StandIn {
public:
    // Spawns python3 on the script, passing the shared certificate, key and a fresh directory. It
    // then waits for a port file in that directory to learn where to connect.
    StandIn() {
        const Certificates& certs = certificates();
        // counter_ keeps directories apart within one process, and the pid keeps them apart across
        // processes. For example, the third StandIn of pid 4321 gets "pawlert-standin-4321-2".
        dir_ = fs::temp_directory_path() /
               ("pawlert-standin-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        // Clears anything left from an earlier run that had the same pid and counter.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string script = std::string(PAWLERT_SOURCE_DIR) + "/tests/tools/maxplus_standin.py";
        std::vector<std::string> args = {"/usr/bin/python3", script,  "--cert", certs.cert, "--key",
                                         certs.key,          "--dir", dir_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout is opened onto dir/log (truncated). The dup2 then points stderr at
        // the same file, so one log holds both streams for the failure message.
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // A failed spawn leaves pid_ at -1. That skips the wait loop below and the kill in the
        // destructor.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Polls every 20 ms for up to 20 s until the child writes its port file.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && !fs::exists(dir_ + "/port") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        // std::atoi returns 0 for text with no leading digits, so a missing or empty port file
        // leaves port_ at 0, which is treated as a failed start.
        port_ = std::atoi(readFile(dir_ + "/port").c_str());
        if (port_ == 0) ADD_FAILURE() << "the stand-in did not start: " << readFile(dir_ + "/log");
    }
    // SIGTERM, then waitpid, so the child is reaped before its directory is removed.
    ~StandIn() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Copying is deleted: two copies would each kill the same pid and remove the same directory.
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // The reply to give from now on (a JSON object as the script reads it).
    void reply(const std::string& canned) {
        // Writes to a temporary file, then renames it over reply.json. On one filesystem the POSIX
        // rename replaces the file in one step, so the script never sees a half-written reply.
        writeFile(dir_ + "/reply.tmp", canned);
        fs::rename(dir_ + "/reply.tmp", dir_ + "/reply.json");
    }
    // extra is appended raw, so it must begin with a comma. For example, reply(429, "x",
    // R"(,"delay":8)") writes {"status":429,"body":"x","delay":8}.
    void reply(long status, const std::string& body, const std::string& extra = "") {
        reply(fmt::format(R"({{"status":{},"body":{}{}}})", status, jsonString(body), extra));
    }
    // Ends the calls held by a "hang" reply (and every later one at once).
    void release() { writeFile(dir_ + "/release", ""); }
    // The requests received so far, byte for byte, in order.
    std::vector<std::string> requests() const {
        // Reads request-1, request-2 and so on, stopping at the first number with no file.
        std::vector<std::string> out;
        for (int n = 1; fs::exists(dir_ + "/request-" + std::to_string(n)); ++n)
            out.push_back(readFile(dir_ + "/request-" + std::to_string(n)));
        return out;
    }
    // Polls every 20 ms until at least n requests are recorded. Returns false once the timeout
    // passes.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (requests().size() < n) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    // Shared by all instances and only ever incremented, so no two StandIn objects in one process
    // share a directory name.
    static inline int counter_ = 0;
    std::string dir_;
    // pid_ of -1 and port_ of 0 both mean the child never started.
    pid_t pid_ = -1;
    int port_ = 0;
};

// The body of a recorded request (after the blank line).
std::string bodyOf(const std::string& request) {
    // Splits at the first blank line (CRLF CRLF) and skips its four bytes. A request with no blank
    // line gives an empty body.
    auto end = request.find("\r\n\r\n");
    return end == std::string::npos ? "" : request.substr(end + 4);
}

// A reply with exactly one text part. The text is JSON-escaped, so any characters can be passed.
std::string textReply(std::string_view text) {
    return R"({"id":"msg_1","type":"message","role":"assistant","model":"m","stop_reason":"end_turn",)"
           R"("content":[{"type":"text","text":)" +
           jsonString(text) + "}]}";
}

// Every assistant test: a fresh stand-in and a server pointed at it.
class AssistantTest : public ApiTest {
protected:
    // Each step runs only if the one before it succeeded. A default text reply is set before the
    // server starts, so every test begins with a working service.
    void SetUp() override {
        ApiTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        standIn = std::make_unique<StandIn>();
        if (HasFailure()) return;
        standIn->reply(200, textReply("ล้างแผลด้วยน้ำเกลือ"));
        start({});
    }
    // ApiTest's teardown runs before the StandIn is destroyed.
    void TearDown() override {
        ApiTest::TearDown();
        standIn.reset();
    }

    // The settings of a server that talks to the stand-in, changed by `env` and `unset`.
    std::map<std::string, std::string> standInEnv() const {
        // The key is padded with spaces and a tab, yet the request test expects "Bearer
        // test-key-123", so the server must trim it. The base URL ends in "/", yet the request
        // line is "POST /v1/messages", so the slash is not doubled.
        return {{"MAXPLUS_API_KEY", "  test-key-123 \t"},
                {"MAXPLUS_BASE_URL", standIn->baseUrl() + "/"},
                {"TLS_CA_FILE", certificates().ca},
                {"MAXPLUS_TIMEOUT_SECONDS", "5"}};
    }
    // Overrides replace the defaults key by key. Names in unset are removed from the server's
    // environment. ASSERT_TRUE inside this helper returns from start only, not from the calling
    // test.
    void start(const std::map<std::string, std::string>& env, const std::vector<std::string>& unset = {}) {
        auto all = standInEnv();
        for (auto& [k, v] : env) all[k] = v;
        ServerOptions options;
        options.env = all;
        options.unset = unset;
        ASSERT_TRUE(startServer(std::move(options)).ready());
        // Session tokens outlive a restart of the server.
        if (alice.userId == 0) alice = registerAndLogin(http(), {.username = "alice"});
    }

    // Sends alice's own user_id and her bearer token, so the request passes the intake checks.
    Response askJson(const std::string& question) {
        return http().json("POST", "/api/chat",
                           fmt::format(R"({{"user_id":{},"question":{}}})", alice.userId, jsonString(question)),
                           {"Authorization: Bearer " + alice.token});
    }
    Response askForm(std::vector<FormPart> parts) {
        // Puts user_id first, ahead of the caller's parts.
        parts.insert(parts.begin(), FormPart{"user_id", std::to_string(alice.userId)});
        return http().multipart("/api/chat", parts, {"Authorization: Bearer " + alice.token});
    }
    static std::string answer(const std::string& text, bool hasImage) {
        // fmt formats a bool as true or false, which matches the JSON literal.
        return fmt::format(R"({{"answer":{},"has_image":{}}})", jsonString(text), hasImage);
    }
    // The newest chat_history row as "question | answer".
    std::string lastHistory() {
        // Builds "user_id | question | answer" from the row with the highest chat_id, in the same
        // shape that history() returns.
        return database().scalar(
            "SELECT CONCAT(user_id, ' | ', question, ' | ', answer) FROM chat_history ORDER BY chat_id DESC LIMIT 1");
    }
    std::string history(const std::string& question, const std::string& text) {
        return std::to_string(alice.userId) + " | " + question + " | " + text;
    }

    // Owned by the fixture and reset in TearDown, which kills the script and removes its
    // directory.
    std::unique_ptr<StandIn> standIn;
    Account alice;
};

TEST_F(AssistantTest, SendsThePhotoAndTheQuestionExactly) {
    // The length constructor keeps the embedded NUL bytes: all 17 bytes, ending in 0xff, are part
    // of the photo.
    const std::string photo("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\xff", 17);
    const std::string question = R"(แมว <ขาหลัง> & "เลือดออก")";
    // The reply mixes in leading spaces, a tool_use part, a trailing " \n" and an extra nested
    // member. The expected answer shows that only text parts are joined, the result is trimmed,
    // and unknown members are ignored.
    standIn->reply(200, R"({"content":[{"type":"text","text":"  ล้างแผล"},{"type":"tool_use","text":"x"},)"
                        R"({"type":"text","text":"ด้วยน้ำเกลือ \n"}],"extra":{"nested":[1,2]}})");
    // The question is padded with spaces. It is expected trimmed both in the request and in
    // chat_history.
    auto r = askForm({{"question", "  " + question + " "}, {"image", photo, "cat.png", "image/png"}});
    expectJson(r, 200, answer("ล้างแผลด้วยน้ำเกลือ", true));

    auto requests = standIn->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string body =
        R"({"model":"claude-sonnet-5","max_tokens":600,"system":)" + kSystemJson +
        R"(,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png",)"
        R"("data":"iVBORw0KGgoAAAANSUhEUv8="}},{"type":"text","text":"แมว \u003cขาหลัง\u003e \u0026 \"เลือดออก\""}]}],)"
        R"("stream":false})";
    // Compares the whole request byte for byte: the header order, the Host with its port, the
    // trimmed key, and a Content-Length equal to the body's size.
    EXPECT_EQ(requests[0], fmt::format("POST /v1/messages HTTP/1.1\r\n"
                                       "Host: 127.0.0.1:{}\r\n"
                                       "Authorization: Bearer test-key-123\r\n"
                                       "Content-Type: application/json\r\n"
                                       "anthropic-version: 2023-06-01\r\n"
                                       "Content-Length: {}\r\n"
                                       "\r\n",
                                       standIn->port(), body.size()) +
                               body);
    EXPECT_EQ(lastHistory(), history(question, "ล้างแผลด้วยน้ำเกลือ"));

    // Waits for the history-saved log line, so the lines logged before it are already there. Then
    // it finds the block that starts at IMAGE RECEIVED.
    const auto log = parseLog(server().waitForStderr("บันทึก Chat History สำเร็จ")).messages;
    auto at = std::find(log.begin(), log.end(), "IMAGE RECEIVED");
    ASSERT_NE(at, log.end());
    // std::min stops the slice at the end of the log when fewer than 10 lines follow, so a short
    // log fails the comparison instead of reading past the end.
    EXPECT_EQ(
        std::vector<std::string>(at, std::min(at + 10, log.end())),
        (std::vector<std::string>{"IMAGE RECEIVED", "Filename = cat.png", "Size = 17", "Type = image/png",
                                  std::string(38, '='), "CHAT REQUEST", "user_id = " + std::to_string(alice.userId),
                                  "question = " + question, "has_image = true", std::string(38, '=')}));
}

TEST_F(AssistantTest, AJsonQuestionSendsOneTextPart) {
    // A JSON question is trimmed and sent as one text part with no image part, and has_image is
    // false.
    auto r = askJson(" ใส่ปลอกคอแน่นไปไหม ");
    expectJson(r, 200, answer("ล้างแผลด้วยน้ำเกลือ", false));
    auto requests = standIn->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(bodyOf(requests[0]), R"({"model":"claude-sonnet-5","max_tokens":600,"system":)" + kSystemJson +
                                       R"(,"messages":[{"role":"user","content":[{"type":"text",)"
                                       R"("text":"ใส่ปลอกคอแน่นไปไหม"}]}],"stream":false})");
    EXPECT_EQ(lastHistory(), history("ใส่ปลอกคอแน่นไปไหม", "ล้างแผลด้วยน้ำเกลือ"));
}

// One server serves every case. Only the canned reply changes between cases, so the request count
// grows by exactly one each time.
TEST_F(AssistantTest, EveryReplyBecomesAnAnswer) {
    struct Case {
        const char* name;
        std::string reply;  // what the stand-in answers next
        std::string answer;
    };
    // Builds the same object as StandIn::reply's overload, as a string, so each case can hold its
    // reply in the array.
    auto canned = [](long status, const std::string& body, const std::string& extra = "") {
        return fmt::format(R"({{"status":{},"body":{}{}}})", status, jsonString(body), extra);
    };
    // First case: " ก" and "ข " are joined and then trimmed to "กข". The null entry and the image
    // part add nothing, and the text under "TYPE"/"Text" is still taken. An empty or absent
    // content gives one message, and a blank text a different one. A 429 uses error.message.
    // Errors without an error object report the status. A 302 is reported, not followed. A delay
    // of 8 s outlasts the 5 s time-out.
    const Case cases[] = {
        {"text parts joined and trimmed",
         canned(200, R"({"content":[{"type":"text","text":" ก"},null,{"type":"image"},{"TYPE":"text","Text":"ข "}]})"),
         "กข"},
        {"empty content", canned(200, R"({"id":"x","content":[]})"), "MaxPlus ไม่ได้ส่งคำตอบกลับมา"},
        {"no content", canned(200, R"({"id":"x"})"), "MaxPlus ไม่ได้ส่งคำตอบกลับมา"},
        {"only white space", canned(200, R"({"content":[{"type":"text","text":" \n "}]})"), "AI ส่งคำตอบว่างกลับมา"},
        {"not JSON", canned(200, "<html>oops</html>", R"(,"headers":{"Content-Type":"text/html"})"),
         "อ่านคำตอบจาก MaxPlus ไม่สำเร็จ"},
        {"a member of the wrong type", canned(200, R"({"content":"text"})"), "อ่านคำตอบจาก MaxPlus ไม่สำเร็จ"},
        {"error object", canned(429, R"({"type":"error","error":{"type":"rate_limit","message":"ช้าลงหน่อย"}})"),
         "MaxPlus Error: ช้าลงหน่อย"},
        {"error without a JSON body", canned(502, "Bad Gateway", R"(,"headers":{"Content-Type":"text/plain"})"),
         "MaxPlus HTTP Error: 502"},
        {"error without an error object", canned(500, R"({"type":"error"})"), "MaxPlus HTTP Error: 500"},
        {"redirect not followed",
         canned(302, "", fmt::format(R"(,"headers":{{"Location":"{}/v1/elsewhere"}})", standIn->baseUrl())),
         "MaxPlus HTTP Error: 302"},
        {"connection closed without a reply", R"({"action":"close"})", kSendFailed},
        {"reply cut short", canned(200, textReply("คำตอบที่ยาวพอจะตัดครึ่ง"), R"(,"action":"partial")"), kReadFailed},
        {"slower than the time-out", canned(200, textReply("ช้าเกินไป"), R"(,"delay":8)"), kSendFailed},
    };
    // Counts the requests each case is expected to add.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standIn->reply(c.reply);
        auto started = std::chrono::steady_clock::now();
        expectJson(askJson("คำถาม"), 200, answer(c.answer, false));
        // 7 s allows the 5 s time-out plus a margin. The 8 s delay case must be cut off by the
        // time-out to stay under it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);  // the 5 s time-out holds
        EXPECT_EQ(lastHistory(), history("คำถาม", c.answer));
        // The total must equal the number of cases run so far. One extra request from a retry or a
        // followed redirect would break it.
        EXPECT_EQ(standIn->requests().size(), ++sent);  // one call, no retry, no redirect
    }
}

// Servers of their own: without a key no call is made; TLS is verified; only HTTPS is used.
TEST_F(AssistantTest, FailuresBeforeTheServiceAnswers) {
    // Each case restarts the server with its own settings. alice's token carries over.
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> unset;
        std::string answer;
        // True only where the key is absent or blank. Then the missing-key line must appear
        // exactly once.
        bool logsMissingKey;
    };
    // A key of spaces and a tab counts as no key. Without TLS_CA_FILE the test CA is not trusted.
    // A plain http base URL is refused before any connection.
    const Case cases[] = {
        {"no key", {}, {"MAXPLUS_API_KEY"}, kNoKey, true},
        {"blank key", {{"MAXPLUS_API_KEY", " \t "}}, {}, kNoKey, true},
        {"certificate of an unknown CA", {}, {"TLS_CA_FILE"}, kSendFailed, false},
        {"plain HTTP",
         {{"MAXPLUS_BASE_URL", "http://127.0.0.1:" + std::to_string(standIn->port())}},
         {},
         kRequestFailed,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the server with this case's overrides and removals on top of the defaults.
        start(c.env, c.unset);
        expectJson(askJson("คำถาม"), 200, answer(c.answer, false));
        EXPECT_EQ(lastHistory(), history("คำถาม", c.answer));
        // The log is written in order by its own thread: once the history line is there, so is
        // any line logged before it.
        auto log = parseLog(server().waitForStderr("บันทึก Chat History สำเร็จ")).messages;
        // std::count checks for exactly one missing-key line, or none, rather than just its
        // presence.
        EXPECT_EQ(std::count(log.begin(), log.end(), "MAXPLUS_API_KEY ไม่พบ"), c.logsMissingKey ? 1 : 0);
    }
    // Checked after all cases: none of them got far enough to record a request.
    EXPECT_TRUE(standIn->requests().empty());
}

// Shows the order the media type is chosen in. A part type that is an image type is used as given,
// even over PNG bytes. Otherwise the leading bytes decide. Otherwise the file extension decides,
// in any letter case.
TEST_F(AssistantTest, PhotoMediaType) {
    const std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
    const std::string gif = "GIF89a\x01\x00\x01\x00";
    const std::string binary("\x00\x01\x02\x03\xfe", 5);
    struct Case {
        const char* name;
        FormPart photo;
        std::string mediaType;
    };
    const Case cases[] = {
        {"generic binary type, PNG bytes", {"image", png, "photo.bin", "application/octet-stream"}, "image/png"},
        {"no part type, GIF bytes", {"image", gif, "photo"}, "image/gif"},
        {"unknown bytes, extension in capitals",
         {"image", binary, "CAT.JPG", "application/octet-stream"},
         "image/jpeg"},
        {"an image type is trusted", {"image", png, "x.png", "image/webp"}, "image/webp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests pile up across cases on one server, so each case counts from the total seen
        // before it.
        auto before = standIn->requests().size();
        expectJson(askForm({{"question", "ดูให้หน่อย"}, c.photo}), 200, answer("ล้างแผลด้วยน้ำเกลือ", true));
        auto requests = standIn->requests();
        ASSERT_EQ(requests.size(), before + 1);
        // The image part is the first content entry, so its source holds the media type that was
        // chosen.
        auto sent = boost::json::parse(bodyOf(requests.back()));
        EXPECT_EQ(sent.at("messages").at(0).at("content").at(0).at("source").at("media_type").as_string(), c.mediaType);
    }
}

TEST_F(AssistantTest, APhotoWithoutAQuestionAsksTheDefaultOne) {
    const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF", 10);
    // A form with only a photo is accepted, and has_image is true.
    expectJson(askForm({{"image", jpeg, "dog.jpg", "image/jpeg"}}), 200, answer("ล้างแผลด้วยน้ำเกลือ", true));
    auto requests = standIn->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The content holds two parts: the image, then the default question as text.
    auto content = boost::json::parse(bodyOf(requests[0])).at("messages").at(0).at("content").as_array();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[1].at("text").as_string(), kPhotoQuestion);
    EXPECT_EQ(lastHistory(), history(kPhotoQuestion, "ล้างแผลด้วยน้ำเกลือ"));
}

// With every place of the lane held by a call the service never answers, the next question
// is answered at once and other routes are served; the places come back afterwards.
TEST_F(AssistantTest, HeldCallsLeaveTheServiceFree) {
    // With a 60 s time-out, the held calls cannot end on their own during the test.
    start({{"REQUEST_THREADS", "4"}, {"MAXPLUS_TIMEOUT_SECONDS", "60"}});  // two places: half the threads
    // With "hang", each call is held open until release() is called.
    standIn->reply(R"({"action":"hang"})");
    // Each held call uses its own Http client, so the two run on separate connections at the same
    // time as the test's own client.
    auto held = [&] {
        Http client(server());
        return client
            .json("POST", "/api/chat", fmt::format(R"({{"user_id":{},"question":"รอ"}})", alice.userId),
                  {"Authorization: Bearer " + alice.token})
            .body;
    };
    auto first = std::async(std::launch::async, held);
    auto second = std::async(std::launch::async, held);
    // Both places are known to be taken only once the script has recorded both requests.
    ASSERT_TRUE(standIn->waitForRequests(2));

    auto started = std::chrono::steady_clock::now();
    // The third question gets kBusy straight away, and that answer is still stored in
    // chat_history.
    expectJson(askJson("คิวเต็มไหม"), 200, answer(kBusy, false));
    EXPECT_EQ(lastHistory(), history("คิวเต็มไหม", kBusy));
    // Another route is still served while two of the four threads wait on held calls.
    EXPECT_EQ(http().get("/api/profile", alice.auth()).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the held calls' 60 s
    // Still two requests: the busy answer made no call.
    EXPECT_EQ(standIn->requests().size(), 2u);

    // Releasing ends both held calls with no reply, so each gets kSendFailed. The raw body
    // comparison includes the trailing newline.
    standIn->release();
    EXPECT_EQ(first.get(), answer(kSendFailed, false) + "\n");
    EXPECT_EQ(second.get(), answer(kSendFailed, false) + "\n");
    // Once the held calls finish, the places are free again, and a new call reaches the service
    // and gets its answer.
    standIn->reply(200, textReply("ว่างแล้ว"));
    expectJson(askJson("ตอนนี้ล่ะ"), 200, answer("ว่างแล้ว", false));
}

// ---------------------------------------------------------------- the question intake

class ChatIntakeTest : public ServiceTest {
protected:
    // No StandIn here. Accepted questions are answered with the kNoKey text, as AcceptedClaims and
    // BoundedInput expect.
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        alice = registerAndLogin(http(), {.username = "alice"});
        // bob exists only so that a request can claim another user's id.
        bob = registerAndLogin(http(), {.username = "bob"});
    }
    // A single header, so raw requests can pass it as token()[0] next to their own Content-Type.
    Headers token() const { return {"Authorization: Bearer " + alice.token}; }
    Response form(const std::vector<FormPart>& parts) { return http().multipart("/api/chat", parts, token()); }
    Account alice, bob;
};

// Each case must get a 400 with its exact plain-text message, and none may leave a chat_history
// row.
TEST_F(ChatIntakeTest, RefusedQuestions) {
    const std::string id = std::to_string(alice.userId);
    const std::string png("\x89PNG\r\n\x1a\n\x00\x00", 10);
    struct Case {
        const char* name;
        std::function<Response()> send;
        std::string message;
    };
    const Case cases[] = {
        {"JSON not decodable", [&] { return http().json("POST", "/api/chat", "{\"user_id\":", token()); },
         "Invalid JSON: unexpected EOF"},
        {"JSON user_id absent", [&] { return http().json("POST", "/api/chat", R"({"question":"q"})", token()); },
         "Missing user_id"},
        {"JSON user_id of another user",
         [&] {
             // Another user's id is reported as "Missing user_id" in JSON, while the form cases
             // below report the same claim differently.
             return http().json("POST", "/api/chat", fmt::format(R"({{"user_id":{},"question":"q"}})", bob.userId),
                                token());
         },
         "Missing user_id"},
        {"JSON question of spaces",
         [&] { return http().json("POST", "/api/chat", R"({"user_id":)" + id + R"(,"question":"   "})", token()); },
         "Missing question"},
        {"form user_id empty",
         [&] {
             // A user_id of only spaces counts as missing. Letters, zero and another user's id
             // count as invalid.
             return form({{"user_id", " "}, {"question", "q"}});
         },
         "Missing user_id"},
        {"form user_id letters",
         [&] {
             return form({{"user_id", "abc"}, {"question", "q"}});
         },
         "user_id ไม่ถูกต้อง"},
        {"form user_id zero",
         [&] {
             return form({{"user_id", "0"}, {"question", "q"}});
         },
         "user_id ไม่ถูกต้อง"},
        {"form user_id of another user",
         [&] {
             return form({{"user_id", std::to_string(bob.userId)}, {"question", "q"}});
         },
         "user_id ไม่ถูกต้อง"},
        {"form without question or photo",
         [&] {
             // A question of spaces is trimmed to nothing. With no photo either, the form is
             // refused.
             return form({{"user_id", id}, {"question", "  "}});
         },
         "กรุณาส่ง question หรือ image อย่างน้อยหนึ่งอย่าง"},
        {"empty photo",
         [&] {
             return form({{"user_id", id}, {"image", "", "a.png", "image/png"}});
         },
         "ไฟล์รูปภาพว่าง"},
        {"text part type, image bytes",
         [&] {
             // A text part type is refused even though the bytes start like a PNG: an explicit
             // type that is not an image is not overridden by the bytes.
             return form({{"user_id", id}, {"image", png, "a.png", "text/plain"}});
         },
         "ไฟล์ที่ส่งมาไม่ใช่รูปภาพ"},
        {"text bytes named .jpg",
         [&] {
             // Bytes that read as text are refused despite the .jpg name. The unknown binary bytes
             // in PhotoMediaType fall back to their extension instead.
             return form({{"user_id", id}, {"image", "just text", "a.jpg", "application/octet-stream"}});
         },
         "ไฟล์ที่ส่งมาไม่ใช่รูปภาพ"},
        {"form not readable",
         [&] {
             // A multipart type with no boundary parameter cannot be read, and the parser's reason
             // is appended to the message.
             return http().request("POST", "/api/chat", {"Content-Type: multipart/form-data", token()[0]}, "x");
         },
         "ไม่สามารถอ่าน Multipart Form ได้: no multipart boundary param in Content-Type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlainError(c.send(), 400, c.message);
    }
    // Only POST is routed here: GET gets a 405.
    expectPlainError(http().get("/api/chat", token()), 405, "Method not allowed");
    // None of the refusals above stored a row.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM chat_history"), "0");
}

TEST_F(ChatIntakeTest, AcceptedClaims) {
    // Digits followed by letters read as the number; the JSON form never has a photo.
    expectJson(form({{"user_id", std::to_string(alice.userId) + "abc"}, {"question", "q"}}), 200,
               R"({"answer":"ไม่พบ MAXPLUS_API_KEY ใน Backend","has_image":false})");
    // "USER_ID" in capitals is still read as user_id, so JSON member names are matched without
    // regard to case.
    expectJson(
        http().json("POST", "/api/chat", fmt::format(R"({{"USER_ID":{},"question":"q"}})", alice.userId), token()), 200,
        R"({"answer":"ไม่พบ MAXPLUS_API_KEY ใน Backend","has_image":false})");
    // Both accepted claims above stored a row under alice's id.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM chat_history WHERE user_id = ?", {alice.userId}), "2");
}

// The body and the photo are bounded: 20 MiB for a form, 10 MiB for its photo, and the service's
// JSON body limit for everything else.
TEST_F(ChatIntakeTest, BoundedInput) {
    const std::string id = std::to_string(alice.userId);
    const std::size_t MiB = 1024 * 1024;
    // Exactly 10 MiB, starting with JPEG bytes. Its acceptance shows that the photo limit includes
    // 10 MiB itself.
    std::string photo(10 * MiB, '\x01');
    photo.replace(0, 3, "\xff\xd8\xff");
    expectJson(form({{"user_id", id}, {"image", photo, "big.jpg", "image/jpeg"}}), 200,
               R"({"answer":"ไม่พบ MAXPLUS_API_KEY ใน Backend","has_image":true})");

    // One byte more than 10 MiB is refused.
    photo.push_back('\x01');
    expectPlainError(form({{"user_id", id}, {"image", photo, "big.jpg", "image/jpeg"}}), 400,
                     "ไม่สามารถอ่าน Multipart Form ได้: the photo is larger than 10 MiB");
    // The padding alone is 20 MiB, and the other parts push the form over the 20 MiB limit.
    expectPlainError(form({{"user_id", id}, {"question", "q"}, {"padding", std::string(20 * MiB, 'x')}}), 400,
                     "ไม่สามารถอ่าน Multipart Form ได้: the form is larger than 20 MiB");
    // A JSON body carries no photo: it is held to the service's JSON body limit (1 MiB).
    std::string body = R"({"user_id":)" + id + R"(,"question":"q","padding":")" + std::string(MiB, 'x') + "\"}";
    // 1 MiB of padding plus the other members is over the JSON limit, so the service refuses it
    // with 413 before the chat route reads it.
    expectPlainError(http().json("POST", "/api/chat", body, token()), 413, "Request Entity Too Large");
    // Only the first 10 MiB form stored a row.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM chat_history"), "1");

    // A form is known only by its media type written exactly so: in another letter case the
    // body is JSON, held to the JSON body limit, and read as JSON.
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n" + id +
                             "\r\n--b\r\nContent-Disposition: form-data; name=\"question\"\r\n\r\nq\r\n"
                             "--b\r\nContent-Disposition: form-data; name=\"padding\"\r\n\r\n" +
                             std::string(2 * MiB, 'x') + "\r\n--b--\r\n";
    // With the lowercase type, 2 MiB of padding is read as a form: over the JSON limit but under
    // the 20 MiB form limit.
    expectJson(http().request("POST", "/api/chat", {"Content-Type: multipart/form-data; boundary=b", token()[0]}, form),
               200, R"({"answer":"ไม่พบ MAXPLUS_API_KEY ใน Backend","has_image":false})");
    // The same bytes with the type in mixed case are taken as JSON and hit the JSON limit.
    expectPlainError(
        http().request("POST", "/api/chat", {"Content-Type: Multipart/Form-Data; boundary=b", token()[0]}, form), 413,
        "Request Entity Too Large");
    const std::string json = R"({"user_id":)" + id + R"(,"question":"q"})";
    // A small JSON body under the mixed-case multipart type is parsed as JSON and answered.
    expectJson(http().request("POST", "/api/chat", {"Content-Type: Multipart/Form-Data; boundary=b", token()[0]}, json),
               200, R"({"answer":"ไม่พบ MAXPLUS_API_KEY ใน Backend","has_image":false})");
}

}  // namespace
}  // namespace apitest
