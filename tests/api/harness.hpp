#pragma once
// Test harness for the API tests: a throwaway database per test, the real server binary
// started against it, and a small HTTP client.
//
// The database server comes from PAWLERT_TEST_DB_HOST / _PORT / _USER / _PASSWORD; when
// PAWLERT_TEST_DB_PORT is unset the API tests skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/event_loop.hpp"
#include "db/sql.hpp"
#include "store/store.hpp"

namespace apitest {

// ---------------------------------------------------------------- database

// Runs a call of the database or the store (a task) to its end, blocking this thread for
// every wait: the tests' own statements, e.g. now(database().db().begin()).
template <class T>
T now(pawlert::core::Task<T> task) {
    return pawlert::core::runBlocking(std::move(task));
}

struct DbServer {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::string user = "root";
    std::string password;
    std::string address() const { return host + ":" + std::to_string(port); }
    // The database layer's settings for this server, no database chosen.
    pawlert::sql::Settings sqlSettings() const;
};

// The database server given by the environment, or nothing when the tests must skip.
std::optional<DbServer> testDbServer();

// A statement's result that a test may drop: failures already fail the test.
struct ExecResult : pawlert::sql::Result {};

// A uniquely named database loaded with db/schema.sql, dropped on destruction.
class TestDatabase {
public:
    explicit TestDatabase(const DbServer& server);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    const DbServer& server() const { return server_; }
    pawlert::sql::Database& db() { return *db_; }
    // The service's own store over this database; ensureServiceTables() creates the tables
    // the service creates at start-up, for tests that write them before any server runs.
    pawlert::store::Store& store() { return *store_; }
    void ensureServiceTables();

    // Runs a statement and fails the current test when it fails (so its result may be dropped).
    ExecResult exec(std::string_view query, const std::vector<pawlert::sql::Param>& params = {});
    // First column of the first row as text; "<NULL>" for NULL, "<no row>" when empty.
    std::string scalar(std::string_view query, const std::vector<pawlert::sql::Param>& params = {});

    // DB_* variables that point the service at this database.
    std::map<std::string, std::string> serviceEnv() const;

private:
    DbServer server_;
    std::string name_;
    std::unique_ptr<pawlert::sql::Database> admin_;  // connection without the test database
    std::unique_ptr<pawlert::sql::Database> db_;
    std::unique_ptr<pawlert::store::Store> store_;
};

// ---------------------------------------------------------------- processes

// Result of running a command to its end.
struct CommandResult {
    int exitStatus = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv with exactly the given environment, feeding stdinText; waits at most timeout.
CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& stdinText, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A port on 127.0.0.1 that was free a moment ago.
int freePort();
// True when a TCP listener on this port can be created right now.
bool portIsFree(int port);

struct ServerOptions {
    // Variables added to (or replacing) the base environment: PATH, the DB_* settings and PORT.
    std::map<std::string, std::string> env;
    // Variables removed from the environment (for example "PORT").
    std::vector<std::string> unset;
    // Content of a .env file written into the working directory; none when empty.
    std::optional<std::string> dotEnv;
    // Port the readiness check connects to; 0 = the PORT that ends up in the environment.
    int port = 0;
    // Wait until the port accepts connections.
    bool waitReady = true;
    // The exit status the process must end with, on its own or stopped by SIGTERM when the
    // test is over (see ServerProcess::checkEnd); nothing: any status.
    std::optional<int> expectExit = 0;
};

// The server binary running in a temporary working directory.
class ServerProcess {
public:
    ServerProcess(const TestDatabase& db, ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& workDir() const { return dir_; }
    std::string uploadsDir() const { return dir_ + "/uploads"; }
    pid_t pid() const { return pid_; }

    // True when the port accepted a connection before the process exited or the wait ran out.
    bool ready() const { return ready_; }

    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until stdout contains needle (the server's writer thread writes the lines a moment
    // after they are logged); returns stdout.
    std::string waitForStdout(std::string_view needle,
                              std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
    // The same for stderr.
    std::string waitForStderr(std::string_view needle,
                              std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;

    // Waits for the process to end; the exit code (128 + signal when killed), or nothing on timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Stops the process (SIGTERM, then SIGKILL).
    void stop();
    // Changes the exit status expected at the end (nothing: any status).
    void expectExit(std::optional<int> status) { expectExit_ = status; }
    // Stops the process and fails the test when it ended with another status than expected
    // or its stderr holds a sanitizer report. Runs on destruction; once.
    void checkEnd();

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::optional<int> exitStatus_;
    std::optional<int> expectExit_;
    bool checked_ = false;
};

// A helper program (a test mail server, say) running in the background in its own temporary
// directory, with PATH and the given variables; stopped (SIGTERM, then SIGKILL) on destruction.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    const std::string& dir() const { return dir_; }
    // True while the process has not exited.
    bool running();
    // What it wrote to stdout and stderr so far.
    std::string outputText() const;
    void stop();

private:
    std::string dir_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

// Stderr split into lines with the "YYYY/MM/DD HH:MM:SS " prefix removed; lines without the
// prefix are kept whole and reported in badLines.
struct LogLines {
    std::vector<std::string> messages;
    std::vector<std::string> badLines;
};
LogLines parseLog(const std::string& text);

// ---------------------------------------------------------------- HTTP

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First value of a header regardless of letter case; "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    std::vector<std::string> headerAll(std::string_view name) const;
};

using Headers = std::vector<std::string>;  // "Name: value" lines

struct FormPart {
    std::string name;
    std::string data;
    std::string filename{};     // a file part when non-empty
    std::string contentType{};  // optional
};

// libcurl client with one handle (connections are reused).
class Http {
public:
    explicit Http(std::string baseUrl);
    explicit Http(const ServerProcess& server) : Http(server.baseUrl()) {}
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    Response request(const std::string& method, const std::string& path, const Headers& headers = {},
                     const std::optional<std::string>& body = std::nullopt);
    Response get(const std::string& path, const Headers& headers = {}) { return request("GET", path, headers); }
    // Body sent with Content-Type application/json.
    Response json(const std::string& method, const std::string& path, const std::string& body,
                  const Headers& headers = {});
    Response multipart(const std::string& path, const std::vector<FormPart>& parts, const Headers& headers = {});

private:
    std::string base_;
    void* curl_;
};

// Sends bytes exactly as given over a new TCP connection and reads the reply (the
// connection is closed by the server or after the first complete reply).
Response rawRequest(int port, const std::string& bytes);
// Builds "METHOD target HTTP/1.1" with Host and Connection: close and the given headers.
std::string rawMessage(const std::string& method, const std::string& target, const Headers& headers = {},
                       const std::string& body = "");

// ---------------------------------------------------------------- accounts

struct Account {
    std::int64_t userId = 0;
    std::string token;
    std::string username;
    std::string password;
    // X-User-ID and Authorization headers for this account.
    Headers auth() const;
};

struct NewUser {
    std::string username;
    std::string fullName = "Test Person";
    std::string email{};  // username@example.com when empty
    std::string phone = "0812345678";
    std::string password = "secret123";
    std::string role{};  // omitted when empty
};

// JSON body of a registration.
std::string registerBody(const NewUser& u);
// Registers and returns the new user id; fails the test on a non-200 reply.
std::int64_t registerUser(Http& http, const NewUser& u);
// Logs in; fails the test on a non-200 reply.
Account login(Http& http, const std::string& username, const std::string& password);
// Registers and logs in.
Account registerAndLogin(Http& http, const NewUser& u);
// Creates an administrator with the server's create-admin sub-command and logs in.
CommandResult createAdmin(const TestDatabase& db, const std::string& username, const std::string& email,
                          const std::string& password, const std::vector<std::string>& extraArgs = {});
Account createAdminAndLogin(const TestDatabase& db, Http& http, const std::string& username,
                            const std::string& password = "adminpass1");

// ---------------------------------------------------------------- fixture

// Skips when no test database server is configured; gives a fresh database.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TestDatabase& database() { return *db_; }
    // Starts a server against this test's database (replacing a running one).
    ServerProcess& startServer(ServerOptions options = {});
    ServerProcess& server() { return *server_; }
    Http& http() { return *http_; }

    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Http> http_;
};

// ApiTest with a server already started in the default configuration.
class ServiceTest : public ApiTest {
protected:
    void SetUp() override;
};

// ---------------------------------------------------------------- small helpers

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// A quoted JSON string for building bodies.
std::string jsonString(std::string_view s);
// Lines of a text.
std::vector<std::string> splitLines(const std::string& text);
bool containsLine(const std::string& text, std::string_view line);
// True when the lines appear one after another in text.
bool hasLineRun(const std::string& text, const std::vector<std::string>& run);
// A plain-text failure: status, the message with its newline, the text content type and nosniff.
void expectPlainError(const Response& r, long status, const std::string& message);
// A JSON reply: status, "application/json; charset=utf-8" and exactly body plus its newline.
void expectJson(const Response& r, long status, const std::string& body);
// The JSON failure object {"message":...,"success":false} as text.
std::string jsonFailure(const std::string& message);
// A JSON failure reply with that message.
void expectJsonFailure(const Response& r, long status, const std::string& message);

}  // namespace apitest
