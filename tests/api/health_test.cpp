// The admin listener of the real server: health answers, the metrics exposition as
// Prometheus's own checker reads it, and readiness lost with the database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "harness.hpp"

namespace apitest {
namespace {

// A TCP relay on 127.0.0.1 to the test database server, which the test can cut: the
// listening socket and every relayed connection close at once, as when a node dies.
class Relay {
public:
    explicit Relay(const DbServer& target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listener_, 64) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Relay() {
        cut();
        acceptor_.join();
        for (auto& t : pumps_) t.join();
    }

    int port() const { return port_; }

    void cut() {
        if (cut_.exchange(true)) return;
        ::shutdown(listener_, SHUT_RDWR);
        std::lock_guard lock(mu_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    void acceptLoop() {
        for (;;) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0 || cut_) {
                if (client >= 0) ::close(client);
                break;
            }
            int upstream = connectTarget();
            std::lock_guard lock(mu_);
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            open_.push_back(client);
            open_.push_back(upstream);
            pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
        }
        ::close(listener_);
    }

    int connectTarget() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(std::uint16_t(target_.port));
        ::inet_pton(AF_INET, target_.host == "localhost" ? "127.0.0.1" : target_.host.c_str(), &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Copies both ways until either side ends or the relay is cut.
    void pump(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buf[16384];
        while (!cut_ && ::poll(fds, 2, 200) >= 0) {
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                done = n <= 0 || ::send(fds[1 - i].fd, buf, std::size_t(n), MSG_NOSIGNAL) != n;
            }
            if (done) break;
        }
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
    }

    DbServer target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> cut_{false};
    std::mutex mu_;
    std::vector<int> open_;  // closed when the relay ends
    std::vector<std::thread> pumps_;
    std::thread acceptor_;

public:
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
};

std::string promtool() {
    for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
        if (std::filesystem::exists(p)) return p;
    return {};
}

TEST_F(ApiTest, AdminListenerServesHealthAndMetricsAndLosesReadinessWithTheDatabase) {
    auto relay = std::make_unique<Relay>(database().server());
    ASSERT_NE(relay->port(), 0);
    const int adminPort = freePort();
    ServerOptions options;
    options.env = {{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)},
                   {"DB_ADDR", "127.0.0.1:" + std::to_string(relay->port())}};
    ServerProcess& srv = startServer(options);
    ASSERT_TRUE(srv.ready());
    Http admin("http://127.0.0.1:" + std::to_string(adminPort));

    EXPECT_EQ(admin.get("/livez").status, 200);
    Response ready;
    for (int i = 0; i < 50 && (ready = admin.get("/readyz")).status != 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(admin.get("/api/login").status, 404);  // the public routes are not here
    EXPECT_EQ(http().get("/metrics").status, 404);   // nor the admin paths on the public port

    // A few requests: a route's failure, an unknown path, a file that is not there.
    EXPECT_EQ(http().json("POST", "/api/login", R"({"username":"nobody","password":"wrong-one"})").status, 401);
    EXPECT_EQ(http().get("/no/such/path").status, 404);
    EXPECT_EQ(http().get("/uploads/missing-file.jpg").status, 404);

    Response m = admin.get("/metrics");
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(m.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line : {R"(pawlert_http_requests_total{route="/api/login",status="401"} 1)",
                             R"(pawlert_http_requests_total{route="other",status="404"} 2)",
                             R"(pawlert_http_requests_total{route="/uploads/",status="404"} 1)"})
        EXPECT_TRUE(containsLine(m.body, line)) << line << "\n" << m.body;
    EXPECT_EQ(m.body.find("missing-file"), std::string::npos);
    EXPECT_EQ(m.body.find("/no/such"), std::string::npos);
    if (std::string tool = promtool(); tool.empty()) {
        std::cout << "[ SKIPPED  ] promtool not installed (Debian package prometheus): exposition not checked\n";
    } else {
        CommandResult check = runCommand({tool, "check", "metrics"}, {{"PATH", "/usr/bin:/bin"}}, m.body);
        EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    }

    // The database goes away: unready within 2 s, with the reason; still alive.
    relay->cut();
    const auto cutAt = std::chrono::steady_clock::now();
    Response unready;
    while ((unready = admin.get("/readyz")).status == 200 &&
           std::chrono::steady_clock::now() - cutAt < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto took = std::chrono::steady_clock::now() - cutAt;
    EXPECT_EQ(unready.status, 503);
    EXPECT_LE(took, std::chrono::seconds(2));
    EXPECT_NE(unready.body.find("database"), std::string::npos) << unready.body;
    EXPECT_EQ(admin.get("/livez").status, 200);
}

// Behind a trusted proxy the login limit per address counts the forwarded client, not the
// proxy; the refusals show in the metrics.
TEST_F(ApiTest, LoginLimitsCountTheForwardedClientBehindATrustedProxy) {
    const int adminPort = freePort();
    ServerOptions options;
    options.env = {{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)},
                   {"TRUSTED_PROXIES", "127.0.0.1, ::1"},
                   {"LOGIN_MAX_FAILURES_PER_ADDRESS", "2"}};
    startServer(options);
    auto attempt = [&](const std::string& name, const std::string& client) {
        return http()
            .json("POST", "/api/login", R"({"username":")" + name + R"(","password":"wrong-one"})",
                  {"X-Forwarded-For: 198.51.100.1, " + client})
            .status;
    };
    EXPECT_EQ(attempt("first", "203.0.113.1"), 401);
    EXPECT_EQ(attempt("second", "203.0.113.1"), 401);
    EXPECT_EQ(attempt("third", "203.0.113.1"), 429);   // that client's limit
    // Another client behind the same proxy has a count of its own (the forged leftmost
    // entry, the same in every request, is never what is counted).
    EXPECT_EQ(attempt("fourth", "203.0.113.2"), 401);
    EXPECT_EQ(attempt("fifth", "203.0.113.2"), 401);
    EXPECT_EQ(attempt("sixth", "203.0.113.2"), 429);

    Http admin("http://127.0.0.1:" + std::to_string(adminPort));
    Response m = admin.get("/metrics");
    EXPECT_TRUE(containsLine(m.body, R"(pawlert_throttle_refusals_total{scope="login-address"} 2)")) << m.body;
    EXPECT_TRUE(containsLine(m.body, R"(pawlert_http_requests_total{route="/api/login",status="429"} 2)"));
    EXPECT_NE(m.body.find("pawlert_db_connections{state=\"in_use\"} "), std::string::npos);
    EXPECT_NE(m.body.find("pawlert_token_cache_entries "), std::string::npos);
}

}  // namespace
}  // namespace apitest
