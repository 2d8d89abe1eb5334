// Start-up of the server process: configuration sources, the start-up log and its
// listing, and the ways start-up ends the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "harness.hpp"

namespace apitest {
namespace {

// These are the 44-character rule lines of the banner and the listing.
const std::string kEquals(44, '=');
const std::string kHyphens(44, '-');

// The log lines from the .env report up to the end of the endpoint listing.
std::vector<std::string> expectedStartupLog(const std::string& envLine, const std::string& keyLine, int port) {
    // The first two lines are supplied by the caller because they depend on the .env file and the
    // key. The port appears in both the PORT line and the local URL.
    std::vector<std::string> lines = {envLine,
                                      keyLine,
                                      "✅ เชื่อมต่อฐานข้อมูลสำเร็จ!",
                                      kEquals,
                                      "Pawlert Backend",
                                      kEquals,
                                      "Database connected",
                                      "PORT = " + std::to_string(port),
                                      kEquals,
                                      "Pawlert Backend Started",
                                      "http://localhost:" + std::to_string(port),
                                      kEquals,
                                      "API Endpoints"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"Auth", {"POST /api/register", "POST /api/login", "POST /api/forgot-password", "POST /api/reset-password"}},
        {"Profile", {"GET  /api/profile", "POST /api/profile/update", "POST /api/profile/upload-image"}},
        {"SOS", {"POST /api/sos"}},
        {"AI Chat", {"POST /api/chat"}},
        {"Chat",
         {"POST /api/chat/send", "GET  /api/chat/messages", "POST /api/chat/read", "GET  /api/chat/summary",
          "GET  /api/report/reporter"}},
        {"Hospital", {"GET /api/hospitals"}},
        {"Report", {"POST /api/report/emergency", "POST /api/report/deceased"}},
        {"History", {"GET /api/reports"}},
        {"Tracking", {"GET /api/tracking"}},
        {"Share", {"POST /api/share"}},
        {"Admin",
         {"GET  /api/admin/pending-fundraising", "POST /api/admin/approve-fundraising",
          "POST /api/admin/reject-fundraising", "GET  /api/admin/stats", "GET  /api/admin/check-approval"}},
        {"Admin Volunteer",
         {"GET  /api/admin/volunteers", "POST /api/admin/volunteers/approve", "POST /api/admin/volunteers/reject"}},
        {"Admin Volunteer Training",
         {"GET  /api/admin/volunteer-training/pending", "POST /api/admin/volunteer-training/approve",
          "POST /api/admin/volunteer-training/reject"}},
        {"System", {"GET /api/system/bank-account"}},
        {"Notifications", {"GET  /api/notifications", "POST /api/notifications/read"}},
        {"Review", {"POST /api/review/submit", "GET  /api/review/check", "GET  /api/review/get"}},
        {"Volunteer",
         {"POST /api/volunteer/register", "GET  /api/volunteer/status", "POST /api/volunteer/toggle-online",
          "GET  /api/volunteer/cases", "POST /api/volunteer/cases/accept", "POST /api/volunteer/cases/update-status",
          "GET  /api/volunteer/body-retrieval", "POST /api/volunteer/body-retrieval/accept",
          "POST /api/volunteer/body-retrieval/complete"}},
        {"Volunteer Training", {"GET  /api/volunteer/training", "POST /api/volunteer/training/submit"}},
        {"Uploads", {"GET /uploads/..."}},
    };
    // Each group is a hyphen rule, its heading, then its routes. The routes are compared verbatim,
    // including the double spaces in some of them.
    for (const auto& [heading, items] : groups) {
        lines.push_back(kHyphens);
        lines.push_back(heading);
        lines.insert(lines.end(), items.begin(), items.end());
    }
    lines.push_back(kEquals);
    return lines;
}

bool hasMessage(const LogLines& log, std::string_view msg) {
    // The whole message must match exactly; a line that only contains msg does not count.
    return std::find(log.messages.begin(), log.messages.end(), msg) != log.messages.end();
}

// A listening socket held open for the duration of a test.
struct HeldPort {
    int fd = -1;
    int port = 0;
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one
    // it chose. The socket listens, so a server that tries to bind the same port fails.
    HeldPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = 0;
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 4);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    // The port stays taken until the HeldPort is destroyed.
    ~HeldPort() { close(fd); }
};

using StartupTest = ApiTest;

TEST_F(StartupTest, ListensOnPortFromEnvironmentOr8080) {
    struct Case {
        const char* name;
        std::optional<std::string> portEnv;  // nothing = unset
        int expected;
    };
    // An unset PORT and an empty PORT both fall back to 8080. A case whose port is busy on this
    // machine is skipped.
    const Case cases[] = {
        {"unset", std::nullopt, 8080},
        {"empty", std::string(""), 8080},
        {"9000", std::string("9000"), 9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!portIsFree(c.expected)) {
            std::cout << "port " << c.expected << " is in use here; case " << c.name << " not run\n";
            continue;
        }
        ServerOptions opt;
        // opt.port tells the harness where to expect the listener.
        opt.port = c.expected;
        // An unset PORT goes through opt.unset, so that it stays a separate case from PORT set to
        // the empty string.
        if (c.portEnv)
            opt.env["PORT"] = *c.portEnv;
        else
            opt.unset.push_back("PORT");
        auto& srv = startServer(opt);
        ASSERT_TRUE(srv.ready());
        // The listener is this server: an API route answers.
        EXPECT_EQ(http().get("/api/profile").status, 400);
        auto log = parseLog(srv.stderrText());
        EXPECT_TRUE(hasMessage(log, "PORT = " + std::to_string(c.expected))) << srv.stderrText();
        EXPECT_TRUE(hasMessage(log, "http://localhost:" + std::to_string(c.expected))) << srv.stderrText();
        // The server is stopped before the next case, which may listen on the same port.
        server_.reset();
    }
}

TEST_F(StartupTest, LogsBannerAndEndpointListingInOrder) {
    auto& srv = startServer();
    ASSERT_TRUE(srv.ready());
    std::string err = srv.stderrText();
    auto log = parseLog(err);
    // Every line of stderr must carry the date-time prefix.
    EXPECT_TRUE(log.badLines.empty()) << "lines without the date-time prefix:\n" << err;
    // This uses the default options, so the first two lines are the ones shown here.
    EXPECT_EQ(log.messages, expectedStartupLog("????? .env", "MAXPLUS_API_KEY = MISSING", srv.port()));

    // The prefix is the local date and time of the moment of logging.
    ASSERT_FALSE(err.empty());
    std::tm tm{};
    // strptime reads the prefix at the very start of stderr.
    ASSERT_NE(strptime(err.c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr) << err.substr(0, 40);
    // tm_isdst = -1 lets mktime work out daylight saving for itself.
    tm.tm_isdst = -1;
    // The skew is now minus the logged time and must fall between −2 and 60 s. A stamp in UTC
    // rather than local time would be off by whole hours in most zones.
    double skew = std::difftime(std::time(nullptr), std::mktime(&tm));
    EXPECT_GE(skew, -2);
    EXPECT_LE(skew, 60) << "log time is not the local time: " << err.substr(0, 20);
}

TEST_F(StartupTest, DotEnvSuppliesOnlyVariablesMissingFromEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> unset;
        std::string dotEnv;
        std::vector<std::string> expectLines;
        int listenPort;  // 0 = the PORT put into the environment
    };
    // The two ports are distinct, so the log shows which source was used.
    const int envPort = freePort();
    const int filePort = freePort();
    const std::string dbName = database().name();
    // From the cases: a key missing from the environment comes from the file, but a key set empty
    // in the environment counts as present and keeps the file from supplying it. A PORT in the
    // environment wins over the file's, and DB_NAME from the file alone is enough to connect.
    const Case cases[] = {
        {"key only in file",
         {},
         {"MAXPLUS_API_KEY"},
         "# settings for local runs\n\nMAXPLUS_API_KEY=x\n",
         {"???? .env ??????", "MAXPLUS_API_KEY = OK"},
         0},
        {"key set empty in environment",
         {{"MAXPLUS_API_KEY", ""}},
         {},
         "MAXPLUS_API_KEY=x\n",
         {"???? .env ??????", "MAXPLUS_API_KEY = MISSING"},
         0},
        {"port in both",
         {{"PORT", std::to_string(envPort)}},
         {},
         "PORT=" + std::to_string(filePort) + "\n",
         {"PORT = " + std::to_string(envPort)},
         envPort},
        {"port only in file",
         {},
         {"PORT"},
         "PORT=" + std::to_string(filePort) + "\n",
         {"PORT = " + std::to_string(filePort), "http://localhost:" + std::to_string(filePort)},
         filePort},
        {"database name only in file", {}, {"DB_NAME"}, "DB_NAME=" + dbName + "\n", {"✅ เชื่อมต่อฐานข้อมูลสำเร็จ!"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions opt;
        opt.env = c.env;
        opt.unset = c.unset;
        opt.dotEnv = c.dotEnv;
        opt.port = c.listenPort;
        auto& srv = startServer(opt);
        ASSERT_TRUE(srv.ready());
        EXPECT_EQ(http().get("/api/profile").status, 400);
        auto log = parseLog(srv.stderrText());
        // Only the listed lines are checked, not the whole log.
        for (const auto& line : c.expectLines) EXPECT_TRUE(hasMessage(log, line)) << line << "\n" << srv.stderrText();
        server_.reset();
    }
}

TEST_F(StartupTest, UnreachableDatabaseEndsProcessBeforeBanner) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    };
    // The first case uses a free port where nothing listens; the second logs in with a user and
    // password the server refuses.
    const Case cases[] = {
        {"nothing listens at the address", {{"DB_ADDR", "127.0.0.1:" + std::to_string(freePort())}}},
        {"login refused", {{"DB_USER", "no_such_user"}, {"DB_PASSWORD", "nope"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions opt;
        opt.env = c.env;
        // The process never becomes ready, so the harness does not wait for it and expects exit
        // status 1.
        opt.waitReady = false;
        opt.expectExit = 1;
        auto& srv = startServer(opt);
        // The process is allowed up to 15 s to exit.
        auto status = srv.waitExit(std::chrono::seconds(15));
        ASSERT_TRUE(status.has_value()) << "process still running";
        EXPECT_EQ(*status, 1);
        auto log = parseLog(srv.stderrText());
        EXPECT_TRUE(log.badLines.empty()) << srv.stderrText();
        // The fatal line must start with this prefix and carry error text after it. None of the
        // success or banner lines may appear, because the process ends before them.
        const std::string prefix = "❌ ฐานข้อมูลไม่ตอบสนอง:";
        auto fatal = std::find_if(log.messages.begin(), log.messages.end(),
                                  [&](const std::string& m) { return m.starts_with(prefix); });
        ASSERT_NE(fatal, log.messages.end()) << srv.stderrText();
        EXPECT_GT(fatal->size(), prefix.size()) << "no error text after the prefix";
        EXPECT_FALSE(hasMessage(log, "✅ เชื่อมต่อฐานข้อมูลสำเร็จ!"));
        EXPECT_FALSE(hasMessage(log, "Pawlert Backend"));
        EXPECT_FALSE(hasMessage(log, "Pawlert Backend Started"));
        server_.reset();
    }
}

TEST_F(StartupTest, ListenFailureEndsProcessAfterListing) {
    // held keeps its port busy for the whole test, so the first case's listen fails.
    HeldPort held;
    struct Case {
        const char* name;
        std::string port;
    };
    const Case cases[] = {
        {"port in use", std::to_string(held.port)},
        {"port not a number", "notaport"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions opt;
        opt.env["PORT"] = c.port;
        opt.waitReady = false;
        opt.expectExit = 1;
        auto& srv = startServer(opt);
        auto status = srv.waitExit(std::chrono::seconds(15));
        ASSERT_TRUE(status.has_value()) << "process still running";
        EXPECT_EQ(*status, 1);
        auto log = parseLog(srv.stderrText());
        EXPECT_TRUE(log.badLines.empty()) << srv.stderrText();
        ASSERT_FALSE(log.messages.empty());
        // Listening comes after the listing; the fatal line with the error text is last.
        EXPECT_TRUE(hasMessage(log, "Pawlert Backend Started"));
        // The last line is not empty and is not the listing's closing rule, which shows that an
        // error line follows the listing.
        EXPECT_FALSE(log.messages.back().empty());
        EXPECT_NE(log.messages.back(), kEquals) << "no error line after the listing";
        server_.reset();
    }
}

// Bytes the kernel holds for the server's end of the connection from clientPort that the
// server has not read yet; nothing while that end is not found (/proc/net/tcp and tcp6).
std::optional<unsigned long> serverUnread(int serverPort, int clientPort) {
    // IPv4 and IPv6 connections are listed in separate files, so both are searched. In each row
    // the addresses are hex IP:port, and the queues field reads tx_queue:rx_queue in hex.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(readFile(table));
        std::string line;
        // The first line is the column heading.
        std::getline(lines, line);  // heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            auto port = [](const std::string& address) {
                // The port is the hex after the last colon; for example, "0100007F:1F90" gives
                // 0x1F90 = 8080.
                return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
            };
            // Matching server port as local and client port as remote selects the server's end,
            // not the client's. The number after the colon is the receive queue.
            if (port(local) == serverPort && port(remote) == clientPort)
                return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

// True once a new connection to the port is refused (the listener is closed).
bool refusesConnections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    // Only ECONNREFUSED counts as refused. Any other failure returns false, so polling goes on.
    bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

// Polls until done() or the deadline; returns done().
bool waitUntil(const std::function<bool()>& done) {
    // Polling runs every 10 ms for up to 10 s.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !done() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // done() is checked once more, so a success that lands right at the deadline still counts.
    return done();
}

// SIGTERM: the server stops accepting, a request still arriving is answered in full, then
// the process exits 0 and says so. The steps are ordered by what the server has done, not
// by time: the request's head and part of its body have been read before the signal, and
// the listener is closed before the rest of the body is sent.
TEST_F(StartupTest, SigtermLetsRequestInFlightFinishThenExitsZero) {
    auto& srv = startServer();
    ASSERT_TRUE(srv.ready());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(srv.port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in self{};
    socklen_t selfLength = sizeof self;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength), 0);
    // The client's own port is what lets serverUnread find the server's end of this connection.
    const int clientPort = ntohs(self.sin_port);
    timeval timeout{10, 0};
    // The 10 s receive timeout keeps the read loop below from blocking forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The body is 41 bytes. The first 10 are sent with the head, and the remaining 31 are sent
    // after the listener closes.
    const std::string body = R"({"username":"nobody","password":"secret"})";
    const std::string head =
        "POST /api/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    auto sendAll = [fd](const std::string& bytes) {
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE. A short send
        // counts as a failure.
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    };
    ASSERT_TRUE(sendAll(head + body.substr(0, 10)));
    // An empty receive queue means the server has read the head and the first 10 body bytes.
    ASSERT_TRUE(waitUntil([&] { return serverUnread(srv.port(), clientPort) == 0ul; }))
        << "the server has not read the request's head";
    // The signal is sent only once the server has read that part of the request.
    ASSERT_EQ(kill(srv.pid(), SIGTERM), 0);
    // The rest of the body is not sent until the listener refuses new connections.
    ASSERT_TRUE(waitUntil([&] { return refusesConnections(srv.port()); })) << "still accepting";
    ASSERT_TRUE(sendAll(body.substr(10)));

    std::string reply;
    char buf[4096];
    // The read ends when the server closes the connection (0), on an error, or when the receive
    // timeout runs out.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    close(fd);
    // The unknown user gets a 401 in plain text, and Connection: close tells the client the server
    // will not keep the connection.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n❌ ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง\n")) << reply;

    auto status = srv.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "process still running";
    EXPECT_EQ(*status, 0);
    auto log = parseLog(srv.stderrText());
    ASSERT_FALSE(log.messages.empty());
    // After a clean stop, the last log line is "stopped".
    EXPECT_EQ(log.messages.back(), "stopped") << srv.stderrText();
    server_.reset();
}

}  // namespace
}  // namespace apitest
