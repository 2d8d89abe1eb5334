// connection_cpu: the client's CPU time per statement of the awaitable connection
// (AsyncConnection on an Asio loop) and of a blocking caller (a Database with a pool of one,
// run with core::runBlocking, which polls on the calling thread), running the profile SELECT
// by primary key one after another, in alternating rounds.
//
//   connection_cpu --port P [--host H] [--db NAME] [--user U] [--password PW]
//                  [--id USER_ID] [--count N] [--rounds R]
//
// Prints per round the wall and CPU microseconds per statement of each, and at the end
//   RESULT blocking_cpu_us=... async_cpu_us=... ratio=...   (ratio: async / blocking)
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/asio_fd_wait.hpp"
#include "core/event_loop.hpp"
#include "db/async_connection.hpp"
#include "db/sql.hpp"

namespace {

using namespace pawlert;

constexpr const char* kSelectProfile =
    "SELECT username, full_name, email, phone, profile_image, is_verified, role, created_at"
    " FROM users WHERE user_id = ?";

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Figures {
    double wallUs = 0, cpuUs = 0;
};

// Runs body() (count statements) and returns the microseconds per statement.
template <class Body>
Figures measure(int count, Body body) {
    auto wall = std::chrono::steady_clock::now();
    double cpu = cpuSeconds();
    body();
    Figures f;
    f.cpuUs = (cpuSeconds() - cpu) * 1e6 / count;
    f.wallUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall).count() / count;
    return f;
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "connection_cpu: %s\n", why.c_str());
    std::exit(1);
}

core::Task<void> selectMany(sql::AsyncConnection& conn, std::int64_t id, int count) {
    const std::vector<sql::Param> params{id};  // named: GCC 12 miscompiles a braced list in co_await
    for (int i = 0; i < count; ++i) {
        sql::Result r = co_await conn.exec(kSelectProfile, params);
        if (!r.ok() || r.empty()) die("async select: " + (r.ok() ? std::string("no row") : r.error));
    }
}

}  // namespace

int main(int argc, char** argv) {
    sql::Settings s;
    s.poolSize = 1;
    std::int64_t id = 1;
    int count = 20000, rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--host") s.host = val;
        else if (opt == "--port") s.port = unsigned(std::stoul(val));
        else if (opt == "--db") s.database = val;
        else if (opt == "--user") s.user = val;
        else if (opt == "--password") s.password = val;
        else if (opt == "--id") id = std::stoll(val);
        else if (opt == "--count") count = std::stoi(val);
        else if (opt == "--rounds") rounds = std::stoi(val);
        else die("unknown option " + opt);
    }

    sql::Database blocking(s);
    boost::asio::io_context io;
    core::AsioFdWaiter waiter(io);
    sql::AsyncConnection async(waiter);
    auto runLoop = [&] {
        io.restart();
        io.run_one();
    };
    if (sql::Result r = core::run(async.connect(s, sql::Address{s.host, s.port, s.unixSocket}), runLoop); !r)
        die("connect: " + r.error);

    // Warm both statement caches.
    if (sql::Result r = core::runBlocking(blocking.exec(kSelectProfile, {id})); !r || r.empty())
        die("blocking select failed: " + r.error);
    core::run(selectMany(async, id, 100), runLoop);

    double blockingCpu = 0, asyncCpu = 0;
    for (int round = 1; round <= rounds; ++round) {
        Figures b = measure(count, [&] {
            for (int i = 0; i < count; ++i) {
                sql::Result r = core::runBlocking(blocking.exec(kSelectProfile, {id}));
                if (!r || r.empty()) die("blocking select failed: " + r.error);
            }
        });
        Figures a = measure(count, [&] { core::run(selectMany(async, id, count), runLoop); });
        std::printf("round %d: blocking %.1f us wall %.1f us CPU | awaitable %.1f us wall %.1f us CPU\n", round,
                    b.wallUs, b.cpuUs, a.wallUs, a.cpuUs);
        blockingCpu += b.cpuUs;
        asyncCpu += a.cpuUs;
    }
    std::printf("RESULT blocking_cpu_us=%.2f async_cpu_us=%.2f ratio=%.2f\n", blockingCpu / rounds, asyncCpu / rounds,
                asyncCpu / blockingCpu);
}
