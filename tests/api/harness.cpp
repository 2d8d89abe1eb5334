/*
 * Runs the API tests against the real server binary. Each test gets a private MySQL database built
 * from db/schema.sql, and the server is started as a child process whose environment points at
 * that database and at a port the kernel chose. Requests go through one reusable libcurl handle
 * (Http) or through raw sockets (rawRequest), and accounts are made through the register and login
 * routes or the binary's create-admin command. ApiTest::SetUp creates the database, startServer
 * replaces any earlier server and client, and TearDown destroys client, server and database in
 * that order. main prepares signals, libsodium and libcurl before the tests run.
 */
#include "harness.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace apitest {

namespace {

// Falls back when the variable is unset. A variable set to an empty string is returned as the
// empty string.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// Lower-cases byte by byte, ASCII only. The unsigned char cast keeps bytes above 127 out of
// tolower's undefined range.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Strips leading and trailing whitespace. An all-blank input gives an empty string.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// mkdtemp fills in the XXXXXX suffix in place. On failure the test is failed and "" is returned,
// which every caller checks before using the directory.
std::string makeTempDir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return {};
    }
    return tmpl;
}

// Uses the shell's convention. A normal exit gives its code, death by signal N gives 128 + N
// (SIGKILL 9 gives 137), and anything else gives -1.
int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

std::vector<std::string> envBlock(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Forks and execs argv in dir with the environment, stdin/stdout/stderr from the given paths.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& dir,
            const std::string& inPath, const std::string& outPath, const std::string& errPath) {
    // The argument and environment arrays are built before fork, so the child only uses memory
    // that is already prepared. The strings live in this frame and so outlive execve in both
    // processes.
    std::vector<std::string> envStrings = envBlock(env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    // The parent gets the child's pid, or -1 when fork fails; callers test for pid < 0.
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls from here on.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    // main ignores SIGPIPE, and an ignored signal stays ignored across execve, so the child gets
    // the default behaviour back.
    signal(SIGPIPE, SIG_DFL);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
}

// Polls every 5 ms until the deadline. It returns nullopt on timeout and -1 when waitpid fails
// (for example with an already-reaped pid). A zero timeout makes exactly one non-blocking check.
std::optional<int> waitPid(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) return statusOf(raw);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends a child: SIGTERM, then SIGKILL when it has not exited within 3 s. Its exit status.
std::optional<int> terminate(pid_t pid) {
    // SIGTERM gets 3 s; a child still running then is killed and waited for up to 5 s more.
    // nullopt means even that wait ran out.
    kill(pid, SIGTERM);
    std::optional<int> status = waitPid(pid, std::chrono::seconds(3));
    if (!status) {
        kill(pid, SIGKILL);
        status = waitPid(pid, std::chrono::seconds(5));
    }
    return status;
}

// The readiness probe: true once something accepts TCP connections on the loopback port.
bool canConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// PATH, and the sanitizer options of a sanitized build so the server reports as the tests do.
std::map<std::string, std::string> baseEnv() {
    // Only PATH (with a fallback) and the sanitizer options are passed on. Every other variable of
    // the test process is left out of the child's environment.
    std::map<std::string, std::string> env{{"PATH", envOr("PATH", "/usr/local/bin:/usr/bin:/bin")}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env[name] = v;
    return env;
}

}  // namespace

// ---------------------------------------------------------------- database

std::optional<DbServer> testDbServer() {
    // Without PAWLERT_TEST_DB_PORT the API tests are skipped. A port that is not a number makes
    // stoul throw.
    const char* port = std::getenv("PAWLERT_TEST_DB_PORT");
    if (!port || !*port) return std::nullopt;
    DbServer s;
    s.host = envOr("PAWLERT_TEST_DB_HOST", "127.0.0.1");
    s.port = static_cast<unsigned>(std::stoul(port));
    s.user = envOr("PAWLERT_TEST_DB_USER", "root");
    s.password = envOr("PAWLERT_TEST_DB_PASSWORD", "");
    return s;
}

// An empty database name connects without selecting a database; callers set the name they need.
pawlert::sql::Settings DbServer::sqlSettings() const {
    pawlert::sql::Settings s;
    s.host = host;
    s.port = port;
    s.user = user;
    s.password = password;
    s.database = "";
    return s;
}

TestDatabase::TestDatabase(const DbServer& server) : server_(server) {
    static std::atomic<int> counter{0};
    // The pid and a per-process counter make the name distinct across parallel test processes and
    // across fixtures within one process.
    name_ = "pawlert_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);

    pawlert::sql::Settings s = server.sqlSettings();
    // The administrative connection works in the mysql system database. It only creates and drops
    // the test database, so two pooled connections are enough.
    s.database = "mysql";
    s.poolSize = 2;
    admin_ = std::make_unique<pawlert::sql::Database>(s);
    auto r = now(admin_->execText("DROP DATABASE IF EXISTS `" + name_ + "`"));
    // The server's own defaults: the service must not depend on the database's collation.
    if (r.ok()) r = now(admin_->execText("CREATE DATABASE `" + name_ + "`"));
    if (!r.ok()) {
        ADD_FAILURE() << "cannot create test database " << name_ << ": " << r.error;
        return;
    }

    // The test's own connection selects the new database. The store is built on it and uses it for
    // ensureServiceTables.
    s.database = name_;
    s.poolSize = 4;
    db_ = std::make_unique<pawlert::sql::Database>(s);
    store_ = std::make_unique<pawlert::store::Store>(*db_);

    // Load the schema statement by statement; a statement ends with ';' at the end of a line.
    std::string schemaPath = std::string(PAWLERT_SOURCE_DIR) + "/db/schema.sql";
    std::ifstream in(schemaPath);
    if (!in) {
        ADD_FAILURE() << "cannot read " << schemaPath;
        return;
    }
    std::string line, stmt;
    auto run = [&] {
        std::string t = trim(stmt);
        stmt.clear();
        if (t.empty()) return;
        // Only the first 16 characters are lower-cased. That is enough for the longest prefix
        // checked, "create database" (15 characters).
        std::string head = lower(t.substr(0, 16));
        // The schema file may name its own database; the test keeps its private one.
        if (head.starts_with("use ") || head.starts_with("create database") || head.starts_with("create schema"))
            return;
        auto res = now(db_->execText(t));
        if (!res.ok()) ADD_FAILURE() << "schema statement failed: " << res.error << "\n" << t;
    };
    while (std::getline(in, line)) {
        std::string t = trim(line);
        // Blank and comment lines are dropped only between statements. Inside a statement they are
        // kept as part of its text.
        if (stmt.empty() && (t.empty() || t.starts_with("--") || t.starts_with("#"))) continue;
        stmt += line;
        stmt += '\n';
        // A statement ends only where a trimmed line ends in ';'. A ';' in the middle of a line
        // does not split it.
        if (!t.empty() && t.back() == ';') run();
    }
    // Runs a final statement that has no closing ';'. An empty remainder is ignored.
    run();
}

void TestDatabase::ensureServiceTables() {
    // The store reports success as an empty error string.
    std::string err = store_->ensureAll();
    if (!err.empty()) ADD_FAILURE() << "ensuring the service tables: " << err;
}

TestDatabase::~TestDatabase() {
    // The store and the test's connection go first. The database is then dropped through the
    // administrative connection, and a failure of that drop is ignored.
    store_.reset();
    db_.reset();
    if (admin_) pawlert::sql::ignore(now(admin_->execText("DROP DATABASE IF EXISTS `" + name_ + "`")));
}

// A failed query records a non-fatal failure and the test goes on; the caller still gets the
// result with its error text.
ExecResult TestDatabase::exec(std::string_view query, const std::vector<pawlert::sql::Param>& params) {
    ExecResult r{now(db_->exec(query, params))};
    EXPECT_TRUE(r.ok()) << query << ": " << r.error;
    return r;
}

// Returns the first column of the first row as text. "<no row>" and "<NULL>" keep those cases
// apart from an empty string.
std::string TestDatabase::scalar(std::string_view query, const std::vector<pawlert::sql::Param>& params) {
    auto r = exec(query, params);
    if (r.rows.empty()) return "<no row>";
    if (r.rows[0].isNull(0)) return "<NULL>";
    return r.rows[0].str(0);
}

// These are the variables the server and create-admin read to reach this test's database.
std::map<std::string, std::string> TestDatabase::serviceEnv() const {
    return {{"DB_USER", server_.user},
            {"DB_PASSWORD", server_.password},
            {"DB_ADDR", server_.address()},
            {"DB_NAME", name_}};
}

// ---------------------------------------------------------------- processes

CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& stdinText, std::chrono::milliseconds timeout) {
    // Runs the command in its own temporary directory, with stdin read from a file that holds
    // stdinText. On timeout the child is killed and reaped and exitStatus keeps its default.
    // Whatever was written to stdout and stderr is returned either way, and the directory is then
    // removed.
    CommandResult result;
    std::string dir = makeTempDir("pawlert-cmd-");
    if (dir.empty()) return result;
    writeFile(dir + "/stdin", stdinText);
    pid_t pid = spawn(argv, env, dir, dir + "/stdin", dir + "/stdout", dir + "/stderr");
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    } else {
        auto st = waitPid(pid, timeout);
        if (!st) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ADD_FAILURE() << argv[0] << " did not finish in time";
        } else {
            result.exitStatus = *st;
        }
    }
    result.out = readFile(dir + "/stdout");
    result.err = readFile(dir + "/stderr");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

// True when the port can be bound on every address and listened on. SO_REUSEADDR lets a port whose
// old connections linger in TIME_WAIT count as free.
bool portIsFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
}

// A port the kernel hands out as free. Ports drawn at random by parallel tests could meet,
// and a test whose server lost the port would then talk to the other test's server; the
// kernel does not hand out the same port twice in a row.
int freePort() {
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads. The socket
    // is closed before the server binds, so another process may take the port in between;
    // ServerProcess retries for that case. The result is 0 when bind fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// The environment is layered in this order: base, database, a harness-chosen PORT, options.env,
// then options.unset. A later layer wins, so a test can override or remove PORT.
ServerProcess::ServerProcess(const TestDatabase& db, ServerOptions options) : expectExit_(options.expectExit) {
    dir_ = makeTempDir("pawlert-api-");
    if (dir_.empty()) return;

    std::map<std::string, std::string> env = baseEnv();
    for (auto& [k, v] : db.serviceEnv()) env[k] = v;
    env["PORT"] = std::to_string(freePort());
    for (auto& [k, v] : options.env) env[k] = v;
    for (auto& k : options.unset) env.erase(k);
    // A port this harness chose may still be taken by another test between the check and the
    // server's bind: then the server is started again on another one.
    const bool ownPort = options.port == 0 && !options.env.count("PORT") &&
                         std::find(options.unset.begin(), options.unset.end(), "PORT") == options.unset.end();

    if (options.dotEnv) writeFile(dir_ + "/.env", *options.dotEnv);
    for (int attempt = 1;; ++attempt) {
        // port_ is only where the harness probes and connects. options.port does not change the
        // PORT the server is given, and 8080 is assumed when PORT was removed or left empty.
        if (options.port != 0) {
            port_ = options.port;
        } else if (auto it = env.find("PORT"); it != env.end() && !it->second.empty()) {
            port_ = std::atoi(it->second.c_str());
        } else {
            port_ = 8080;
        }
        // The child gets /dev/null as stdin and writes its logs into dir_. A respawn truncates the
        // logs of the previous attempt.
        pid_ = spawn({PAWLERT_SERVER_BINARY}, env, dir_, "/dev/null", dir_ + "/stdout.log", dir_ + "/stderr.log");
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return;
        }
        // Without waitReady, the constructor returns right after spawning and ready_ stays false.
        if (!options.waitReady) return;

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // A server that exits during startup is reaped here and its status recorded, which
            // ends the wait at once.
            if (auto st = waitPid(pid_, std::chrono::milliseconds(0))) {
                exitStatus_ = *st;
                break;
            }
            if (canConnect(port_)) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A retry happens only when the harness chose the port, the server exited, fewer than 3
        // attempts were made, and its stderr says the address was in use. A server still running
        // at the 10 s deadline, or any other exit, fails the test.
        if (!ownPort || !exitStatus_ || attempt == 3 ||
            stderrText().find("address already in use") == std::string::npos)
            break;
        // The failed child is already reaped, so only its status is cleared before a fresh
        // kernel-chosen port is tried.
        exitStatus_.reset();
        env["PORT"] = std::to_string(freePort());
    }
    ADD_FAILURE() << "server did not start listening on port " << port_
                  << (exitStatus_ ? " (exited with status " + std::to_string(*exitStatus_) + ")" : "")
                  << "\n--- stderr ---\n"
                  << stderrText();
}

ServerProcess::~ServerProcess() {
    // checkEnd stops the server and checks its exit and stderr before the directory holding its
    // logs is removed.
    checkEnd();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void ServerProcess::stop() {
    // Does nothing when no child was spawned or its status is already known, so calling it
    // repeatedly is harmless.
    if (pid_ <= 0 || exitStatus_) return;
    exitStatus_ = terminate(pid_);
}

void ServerProcess::checkEnd() {
    // Runs once per process. An expected exit status that does not match fails the test, whether
    // the server ended by itself or was terminated here.
    if (checked_ || pid_ <= 0) return;
    checked_ = true;
    stop();
    const std::string err = stderrText();
    if (expectExit_ && exitStatus_ != expectExit_)
        ADD_FAILURE() << "the server ended with status " << (exitStatus_ ? std::to_string(*exitStatus_) : "unknown")
                      << ", expected " << *expectExit_ << "\n--- stderr ---\n"
                      << err;
    // The service's own log goes to stderr too: only a sanitizer's report fails the test.
    for (std::string_view report :
         {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer"}) {
        // Only the first sanitizer marker found is reported, with the whole stderr attached.
        if (err.find(report) == std::string::npos) continue;
        ADD_FAILURE() << "the server's stderr holds a sanitizer report (" << report << ")\n--- stderr ---\n" << err;
        break;
    }
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env) {
    // A helper started like the server but with no readiness wait and no check of its exit or
    // stderr.
    dir_ = makeTempDir("pawlert-helper-");
    if (dir_.empty()) return;
    std::map<std::string, std::string> full = baseEnv();
    for (const auto& [k, v] : env) full[k] = v;
    pid_ = spawn(argv, full, dir_, "/dev/null", dir_ + "/stdout.log", dir_ + "/stderr.log");
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

BackgroundProcess::~BackgroundProcess() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

bool BackgroundProcess::running() {
    // Reaps the helper without blocking once it has exited and caches that status, so later calls
    // skip waitpid.
    if (pid_ > 0 && !exitStatus_) exitStatus_ = waitPid(pid_, std::chrono::milliseconds(0));
    return pid_ > 0 && !exitStatus_;
}

std::string BackgroundProcess::outputText() const {
    // Returns stdout followed by stderr, not interleaved in the order they were written.
    return readFile(dir_ + "/stdout.log") + readFile(dir_ + "/stderr.log");
}

void BackgroundProcess::stop() {
    if (running()) exitStatus_ = terminate(pid_);
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    // Waits only while the exit is not yet known; a recorded status is returned at once.
    if (!exitStatus_ && pid_ > 0) exitStatus_ = waitPid(pid_, timeout);
    return exitStatus_;
}

std::string ServerProcess::stdoutText() const { return readFile(dir_ + "/stdout.log"); }
std::string ServerProcess::stderrText() const { return readFile(dir_ + "/stderr.log"); }

namespace {
// Rereads the whole file every 10 ms. It returns the text at the moment the needle appears or the
// deadline passes, so the caller must check for the needle itself.
std::string waitForText(const std::string& path, std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string text = readFile(path);
        if (text.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
}  // namespace

std::string ServerProcess::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
    return waitForText(dir_ + "/stdout.log", needle, timeout);
}

std::string ServerProcess::waitForStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
    return waitForText(dir_ + "/stderr.log", needle, timeout);
}

LogLines parseLog(const std::string& text) {
    // A line that opens with "YYYY/MM/DD HH:MM:SS " has that prefix cut off and goes to messages;
    // every other line goes to badLines.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    LogLines out;
    for (auto& line : splitLines(text)) {
        std::smatch m;
        if (std::regex_search(line, m, prefix))
            out.messages.push_back(line.substr(m.length(0)));
        else
            out.badLines.push_back(line);
    }
    return out;
}

// ---------------------------------------------------------------- HTTP

std::string Response::header(std::string_view name) const {
    // Matches the name in any letter case and returns the first value found. An absent header
    // gives "", the same as an empty one; hasHeader tells them apart.
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

bool Response::hasHeader(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) return true;
    return false;
}

// Returns every value of a repeated header, in the order received.
std::vector<std::string> Response::headerAll(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) out.push_back(v);
    return out;
}

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
    // Returning the full byte count tells libcurl that everything was taken; a smaller count would
    // abort the transfer.
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Called once per header line, the status line and the blank end line included. The blank line has
// no colon and is skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* resp = static_cast<Response*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/")) {
        resp->headers.clear();  // a new reply (after an interim 1xx)
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        resp->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return size * n;
}

}  // namespace

// One easy handle serves every request of this client, so libcurl can reuse its connection.
Http::Http(std::string baseUrl) : base_(std::move(baseUrl)), curl_(curl_easy_init()) {}

Http::~Http() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

namespace {

Response perform(CURL* c, const std::string& url, const Headers& headers, curl_mime* mime, const std::string& method,
                 const std::optional<std::string>& body) {
    Response resp;
    // The reset drops every option of the previous request, including its method and body, while
    // the handle keeps its connection cache.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // PATH_AS_IS sends dot segments and similar paths unchanged. NOSIGNAL keeps libcurl's timeouts
    // from using signals, and every request is capped at 30 s.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);

    if (mime) {
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    } else if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // Setting the size before COPYPOSTFIELDS makes libcurl copy exactly that many bytes, so a
        // body containing NUL bytes is sent whole.
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
    // HEAD uses NOBODY and a bodiless GET uses HTTPGET. Every other method, or a GET with a body,
    // is sent under its own name with any body set above.
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !body && !mime) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    for (auto& h : headers) list = curl_slist_append(list, h.c_str());
    // The empty "Expect:" line stops libcurl from sending Expect: 100-continue and waiting on
    // larger bodies.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(list);
    // A transport error fails the test and returns status 0, which no real reply has.
    if (rc != CURLE_OK) {
        ADD_FAILURE() << method << " " << url << ": " << curl_easy_strerror(rc);
        resp.status = 0;
        return resp;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
}

}  // namespace

Response Http::request(const std::string& method, const std::string& path, const Headers& headers,
                       const std::optional<std::string>& body) {
    return perform(static_cast<CURL*>(curl_), base_ + path, headers, nullptr, method, body);
}

Response Http::json(const std::string& method, const std::string& path, const std::string& body,
                    const Headers& headers) {
    // Content-Type is appended after the caller's headers, so the caller needs no Content-Type of
    // its own.
    Headers all = headers;
    all.push_back("Content-Type: application/json");
    return request(method, path, all, body);
}

Response Http::multipart(const std::string& path, const std::vector<FormPart>& parts, const Headers& headers) {
    CURL* c = static_cast<CURL*>(curl_);
    // curl_mime_data copies each part's data, and the mime structure is freed once the request is
    // done.
    curl_mime* mime = curl_mime_init(c);
    for (auto& p : parts) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    Response r = perform(c, base_ + path, headers, mime, "POST", std::nullopt);
    curl_mime_free(mime);
    return r;
}

std::string rawMessage(const std::string& method, const std::string& target, const Headers& headers,
                       const std::string& body) {
    // Host is fixed. Content-Length is added only for a non-empty body. Connection: close makes
    // the server end the connection, which lets a reply without a length end at EOF.
    std::string m = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto& h : headers) m += h + "\r\n";
    if (!body.empty()) m += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    m += "Connection: close\r\n\r\n";
    m += body;
    return m;
}

namespace {

// Parses one reply from buf; returns false while it is incomplete (or, with atEof, when it
// is malformed).
bool parseReply(const std::string& buf, bool atEof, bool headRequest, Response& out) {
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::istringstream head(buf.substr(0, end));
    std::string line;
    std::getline(head, line);
    Response r;
    {
        std::istringstream sl(line);
        std::string version;
        // Reads "HTTP/1.1 200 OK" as the version, then the number; the reason text is not kept.
        sl >> version >> r.status;
    }
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    std::string rest = buf.substr(end + 4);
    // Replies to HEAD, and 1xx, 204 and 304 replies, carry no body whatever their headers say, so
    // they are complete at the blank line.
    bool noBody = headRequest || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
    if (noBody) {
        out = r;
        return true;
    }
    // Each chunk is a hex size line, the data and a CRLF, and a zero-size chunk ends the body.
    // "5\r\nhello\r\n0\r\n\r\n" gives "hello". Trailers after the last chunk are not read.
    if (lower(r.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
        std::size_t pos = 0;
        std::string body;
        for (;;) {
            auto le = rest.find("\r\n", pos);
            if (le == std::string::npos) return false;
            // stoul stops at the first non-hex character, so a chunk extension after ';' is
            // ignored. A size line without any hex digit makes it throw.
            std::size_t n = std::stoul(rest.substr(pos, le - pos), nullptr, 16);
            pos = le + 2;
            if (n == 0) break;
            if (rest.size() < pos + n + 2) return false;
            body += rest.substr(pos, n);
            pos += n + 2;
        }
        r.body = body;
        out = r;
        return true;
    }
    if (r.hasHeader("Content-Length")) {
        // Waits until n bytes have arrived. Any bytes after them are ignored.
        std::size_t n = std::stoul(r.header("Content-Length"));
        if (rest.size() < n) return false;
        r.body = rest.substr(0, n);
        out = r;
        return true;
    }
    // Without a length, the body runs to the end of the connection, so the reply is complete only
    // at EOF.
    if (!atEof) return false;
    r.body = rest;
    out = r;
    return true;
}

}  // namespace

Response rawRequest(int port, const std::string& bytes) {
    Response resp;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect fails the test and returns a default-constructed Response.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
        close(fd);
        return resp;
    }
    timeval tv{10, 0};
    // Both directions time out after 10 s, so a server that never answers ends the loop with an
    // error instead of hanging.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading everything
        sent += static_cast<std::size_t>(n);
    }
    bool head = bytes.starts_with("HEAD ");
    std::string buf;
    char chunk[16384];
    for (;;) {
        // Parsing before each read lets a complete reply with a known length return without
        // waiting for the server to close.
        if (parseReply(buf, false, head, resp)) break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (!parseReply(buf, true, head, resp))
                ADD_FAILURE() << "incomplete reply (" << (n < 0 ? std::strerror(errno) : "eof") << "): " << buf;
            break;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return resp;
}

// ---------------------------------------------------------------- accounts

Headers Account::auth() const { return {"X-User-ID: " + std::to_string(userId), "Authorization: Bearer " + token}; }

std::string registerBody(const NewUser& u) {
    std::string email = u.email.empty() ? u.username + "@example.com" : u.email;
    std::string b = "{\"username\":" + jsonString(u.username) + ",\"full_name\":" + jsonString(u.fullName) +
                    ",\"email\":" + jsonString(email) + ",\"phone\":" + jsonString(u.phone) +
                    ",\"password\":" + jsonString(u.password);
    if (!u.role.empty()) b += ",\"role\":" + jsonString(u.role);
    return b + "}";
}

std::int64_t registerUser(Http& http, const NewUser& u) {
    // The body is built with jsonString, so every value is escaped properly.
    auto r = http.json("POST", "/api/register", registerBody(u));
    EXPECT_EQ(r.status, 200) << "register " << u.username << ": " << r.body;
    // Returns 0 when registration fails or its reply has no numeric user_id.
    if (r.status != 200) return 0;
    try {
        return boost::json::parse(r.body).at("user_id").to_number<std::int64_t>();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "register reply " << r.body << ": " << e.what();
        return 0;
    }
}

Account login(Http& http, const std::string& username, const std::string& password) {
    Account a;
    a.username = username;
    a.password = password;
    auto r = http.json("POST", "/api/login",
                       "{\"username\":" + jsonString(username) + ",\"password\":" + jsonString(password) + "}");
    // On failure the Account has only the username and password set, with no id or token.
    EXPECT_EQ(r.status, 200) << "login " << username << ": " << r.body;
    if (r.status != 200) return a;
    try {
        auto v = boost::json::parse(r.body);
        a.userId = v.at("user_id").to_number<std::int64_t>();
        a.token = std::string(v.at("token").as_string());
    } catch (const std::exception& e) {
        ADD_FAILURE() << "login reply " << r.body << ": " << e.what();
    }
    return a;
}

Account registerAndLogin(Http& http, const NewUser& u) {
    // The result of registerUser is not checked here. A failed registration shows up as its own
    // failed expectation and then a failed login.
    registerUser(http, u);
    return login(http, u.username, u.password);
}

CommandResult createAdmin(const TestDatabase& db, const std::string& username, const std::string& email,
                          const std::string& password, const std::vector<std::string>& extraArgs) {
    // create-admin runs against the test's database through the same environment as the server.
    // The password goes in on stdin followed by a newline.
    std::vector<std::string> argv = {PAWLERT_SERVER_BINARY, "create-admin", "--username", username, "--email", email};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto env = baseEnv();
    for (auto& [k, v] : db.serviceEnv()) env[k] = v;
    return runCommand(argv, env, password + "\n");
}

Account createAdminAndLogin(const TestDatabase& db, Http& http, const std::string& username,
                            const std::string& password) {
    auto r = createAdmin(db, username, username + "@example.com", password);
    // Exit status 0 is expected before logging in as the new administrator.
    EXPECT_EQ(r.exitStatus, 0) << "create-admin: " << r.out << r.err;
    return login(http, username, password);
}

// ---------------------------------------------------------------- fixture

void ApiTest::SetUp() {
    auto server = testDbServer();
    // GTEST_SKIP leaves SetUp at once, so no database is made.
    if (!server) GTEST_SKIP() << "PAWLERT_TEST_DB_PORT is not set; no database server for API tests";
    db_ = std::make_unique<TestDatabase>(*server);
    // Failures recorded while building the database turn into a fatal failure here.
    if (HasFailure()) FAIL() << "test database could not be prepared";
}

void ApiTest::TearDown() {
    // Destroys in reverse order of creation, so the server is stopped and checked before its
    // database is dropped.
    http_.reset();
    server_.reset();
    db_.reset();
}

ServerProcess& ApiTest::startServer(ServerOptions options) {
    // The old client and server go first, so the earlier process is stopped before the new one is
    // spawned against the same database.
    http_.reset();
    server_.reset();
    server_ = std::make_unique<ServerProcess>(*db_, std::move(options));
    http_ = std::make_unique<Http>(*server_);
    return *server_;
}

void ServiceTest::SetUp() {
    ApiTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // Any test of this fixture can assume a listening server. When SetUp is skipped or fails, no
    // server is started at all.
    if (!startServer().ready()) FAIL() << "server did not start";
}

// ---------------------------------------------------------------- small helpers

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates and replaces the file. A failed write fails the test without stopping it.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string jsonString(std::string_view s) {
    // Returns s as a quoted JSON string, with escapes where JSON needs them.
    return boost::json::serialize(boost::json::value(boost::json::string(s)));
}

std::vector<std::string> splitLines(const std::string& text) {
    // A final newline adds no empty line, while "a\n\nb" gives "a", "", "b". Carriage returns stay
    // in the lines.
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

bool containsLine(const std::string& text, std::string_view line) {
    for (auto& l : splitLines(text))
        if (l == line) return true;
    return false;
}

bool hasLineRun(const std::string& text, const std::vector<std::string>& run) {
    // True when the given lines appear consecutively. An empty run always matches.
    auto lines = splitLines(text);
    for (std::size_t i = 0; i + run.size() <= lines.size(); ++i)
        if (std::equal(run.begin(), run.end(), lines.begin() + static_cast<long>(i))) return true;
    return false;
}

// Plain error replies end in a newline and must carry both the plain-text type and the nosniff
// header.
void expectPlainError(const Response& r, long status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, message + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// Expects the body plus a trailing newline, and the JSON type with a charset.
void expectJson(const Response& r, long status, const std::string& body) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, body + "\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

// The message is inserted unescaped, so it must not contain quotes or backslashes.
std::string jsonFailure(const std::string& message) { return "{\"message\":\"" + message + "\",\"success\":false}"; }

void expectJsonFailure(const Response& r, long status, const std::string& message) {
    expectJson(r, status, jsonFailure(message));
}

}  // namespace apitest

int main(int argc, char** argv) {
    // Ignoring SIGPIPE makes writes to a closed socket return an error instead of ending the test
    // process. spawn restores the default for children.
    signal(SIGPIPE, SIG_IGN);
    // libsodium must be initialised before any test uses it, and libcurl globally before any Http
    // handle exists.
    if (sodium_init() < 0) return 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    curl_global_cleanup();
    return rc;
}
