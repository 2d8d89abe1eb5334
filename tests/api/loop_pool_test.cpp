// The connections of an event loop against a real MariaDB server (PAWLERT_TEST_DB_*; skipped
// without a port): a share of requests holds at most half of its loop's connections, and a
// transaction its owner drops is rolled back on the loop with its connection given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/asio_fd_wait.hpp"
#include "core/event_loop.hpp"
#include "db/sql.hpp"

namespace pawlert::sql {
namespace {

using core::Task;
using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Loop number 0 of one, on the test's thread.
class TestLoop final : public core::EventLoop {
public:
    core::FdWaiter& waiter() override { return waiter_; }
    std::size_t index() const override { return 0; }
    void post(std::function<void()> fn) override { boost::asio::post(io, std::move(fn)); }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto timer = std::make_shared<boost::asio::steady_timer>(io, delay);
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
    }
    // Runs the loop until done() holds.
    template <class Done>
    void runUntil(Done done) {
        while (!done()) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(50));
        }
    }

    boost::asio::io_context io;

private:
    core::AsioFdWaiter waiter_{io};
};

class LoopPoolTest : public ::testing::Test {
protected:
    static Settings settings(std::string database = dbName()) {
        Settings s;
        s.host = env("PAWLERT_TEST_DB_HOST", "127.0.0.1");
        s.port = unsigned(std::stoul(env("PAWLERT_TEST_DB_PORT", "0")));
        s.user = env("PAWLERT_TEST_DB_USER", "root");
        s.password = env("PAWLERT_TEST_DB_PASSWORD", "");
        s.database = std::move(database);
        s.poolSize = Database::kMinPerLoop;  // one loop: four connections, two per share
        return s;
    }
    static std::string dbName() { return "pawlert_looppooltest_" + std::to_string(getpid()); }
    static bool haveServer() { return !env("PAWLERT_TEST_DB_PORT", "").empty(); }

    static void SetUpTestSuite() {
        if (!haveServer()) return;
        Database admin(settings(""));
        Result r = core::runBlocking(admin.execText("CREATE DATABASE IF NOT EXISTS " + dbName()));
        ASSERT_TRUE(r.ok()) << r.error;
    }
    static void TearDownTestSuite() {
        if (haveServer()) ignore(core::runBlocking(Database(settings("")).execText("DROP DATABASE IF EXISTS " + dbName())));
    }
    void SetUp() override {
        if (!haveServer()) GTEST_SKIP() << "PAWLERT_TEST_DB_PORT is not set";
        db.useLoops(1);
    }

    // Starts the task on the loop in the environment; counts it in `finished` when done.
    void start(Task<void> task, const core::TaskEnv& in) {
        core::spawn(std::move(task).in(&in), [this](core::Outcome<void> out) {
            out.get();
            ++finished;
        });
    }

    TestLoop loop;
    Database db{settings()};
    int finished = 0;
};

TEST_F(LoopPoolTest, AShareHoldsAtMostHalfOfItsLoopsConnections) {
    const core::TaskEnv slowRoute{&loop, 7}, otherRoute{&loop, 8};
    const auto begin = Clock::now();
    std::vector<double> slowDone;
    double otherDone = 0;
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
    auto slow = [&]() -> Task<void> {
        Result r = co_await db.execText("SELECT SLEEP(0.4)");
        EXPECT_TRUE(r.ok()) << r.error;
        slowDone.push_back(seconds());
    };
    auto quick = [&]() -> Task<void> {
        Result r = co_await db.execText("SELECT 1");
        EXPECT_TRUE(r.ok()) << r.error;
        otherDone = seconds();
    };
    for (int i = 0; i < 3; ++i) start(slow(), slowRoute);
    start(quick(), otherRoute);
    loop.runUntil([&] { return finished == 4; });

    // Two of the slow route's statements run together, the third waits for one of them; the
    // other route finds a connection at once.
    ASSERT_EQ(slowDone.size(), 3u);
    EXPECT_LT(slowDone[1], 0.75);
    EXPECT_GE(slowDone[2], 0.75);
    EXPECT_LT(otherDone, 0.35);
    EXPECT_EQ(db.pool().inUse, 0u);
}

TEST_F(LoopPoolTest, ADroppedTransactionIsRolledBackAndItsConnectionGivenBack) {
    Result made = core::runBlocking(db.execText("CREATE TABLE IF NOT EXISTS dropped (n INT) ENGINE=InnoDB"));
    ASSERT_TRUE(made.ok()) << made.error;
    const std::size_t open = db.pool().open;  // the blocking callers' connection among them
    const core::TaskEnv route{&loop, 3};
    auto dropping = [&]() -> Task<void> {
        Tx tx = co_await db.begin();
        EXPECT_TRUE(tx.ok()) << tx.error();
        Result r = co_await tx.execute("INSERT INTO dropped VALUES (?)", 1);
        EXPECT_TRUE(r.ok()) << r.error;
    };  // the transaction ends here, neither committed nor rolled back
    start(dropping(), route);
    loop.runUntil([&] { return finished == 1 && db.pool().inUse == 0; });

    auto count = [&]() -> Task<void> {
        Result r = co_await db.execText("SELECT COUNT(*) FROM dropped");
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.ok() ? r.rows.at(0).i64(std::size_t(0)) : -1, 0);
    };
    start(count(), route);
    loop.runUntil([&] { return finished == 2; });
    EXPECT_EQ(db.pool().open, open + 1);  // the loop's one connection served both
}

}  // namespace
}  // namespace pawlert::sql
