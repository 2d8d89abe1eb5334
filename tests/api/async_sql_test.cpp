// The awaitable connection against a real MariaDB server (PAWLERT_TEST_DB_*; skipped
// without a port), driven by an Asio loop on the test's thread. Its results and error texts
// are compared with those a thread that blocks gets from the pool (sql::Database run with
// core::runBlocking), and many of its statements wait at once on one thread. Each run works
// in a database of its own, dropped at the end. Last, the pool of an event loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/asio_fd_wait.hpp"
#include "core/asio_loop.hpp"
#include "core/event_loop.hpp"
#include "db/async_connection.hpp"
#include "db/sql.hpp"
#include "harness.hpp"

namespace pawlert::sql {
namespace {

using core::Task;

using apitest::now;

class AsyncSqlTest : public ::testing::Test {
protected:
    static Settings settings(std::string database = dbName()) {
        Settings s = apitest::testDbServer().value_or(apitest::DbServer{}).sqlSettings();
        s.database = std::move(database);
        s.poolSize = 2;
        return s;
    }
    static Address address(const Settings& s) { return Address{s.host, s.port, s.unixSocket}; }
    static std::string dbName() { return "pawlert_asyncsqltest_" + std::to_string(getpid()); }
    static bool haveServer() { return apitest::testDbServer().has_value(); }

    static void SetUpTestSuite() {
        if (!haveServer()) return;
        Database admin(settings(""));
        Result r = now(admin.execText("CREATE DATABASE IF NOT EXISTS " + dbName() + " CHARACTER SET utf8mb4"));
        ASSERT_TRUE(r.ok()) << r.error;
    }
    static void TearDownTestSuite() {
        if (haveServer()) ignore(now(Database(settings("")).execText("DROP DATABASE IF EXISTS " + dbName())));
    }
    void SetUp() override {
        if (!haveServer()) GTEST_SKIP() << "PAWLERT_TEST_DB_PORT is not set";
    }

    // Runs the loop until the task is done.
    template <class T>
    T await(Task<T> task) {
        return core::run(std::move(task), [&] {
            io.restart();  // the context stops whenever it runs out of work
            io.run_one();
        });
    }
    std::unique_ptr<AsyncConnection> connect(Settings s = settings()) {
        auto conn = std::make_unique<AsyncConnection>(waiter);
        Result r = await(conn->connect(s, address(s)));
        EXPECT_TRUE(r.ok()) << r.error;
        return conn;
    }

    boost::asio::io_context io;
    core::AsioFdWaiter waiter{io};
    Database blocking{settings()};
};

TEST_F(AsyncSqlTest, RoundTripsEveryValueTypeAsABlockingCallerSeesIt) {
    std::string blob;
    for (int i = 0; i < 3 << 20; ++i) blob.push_back(char(i * 11 % 256));
    const std::string thai = "สุนัขจรจัดบาดเจ็บ 🐶 ริมถนน";
    struct Case {
        std::string type;
        Param in;
        Cell out;
    };
    const std::vector<Case> cases = {
        {"BIGINT", nullptr, nullptr},
        {"BIGINT", -9223372036854775807LL - 1, std::int64_t(-9223372036854775807LL - 1)},
        {"BIGINT UNSIGNED", "18446744073709551615", std::uint64_t(18446744073709551615ull)},
        {"TINYINT(1)", true, std::int64_t(1)},
        {"DOUBLE", 0.1, 0.1},
        {"DECIMAL(15,2)", 1234.5, std::string("1234.50")},
        {"DATETIME(6)", DateTime{2024, 2, 29, 23, 59, 58, 123456}, DateTime{2024, 2, 29, 23, 59, 58, 123456}},
        {"DATE", DateTime{2024, 1, 2}, DateTime{2024, 1, 2}},
        {"TIME", "12:34:56", std::string("12:34:56")},
        {"VARCHAR(100)", thai, thai},
        {"TEXT", "", std::string()},
        {"ENUM('emergency','deceased')", "emergency", std::string("emergency")},
        {"LONGBLOB", blob, blob},
    };
    std::string create = "CREATE TABLE every_type (id INT PRIMARY KEY", insert = "INSERT INTO every_type VALUES (?";
    std::vector<Param> params{1};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        create += ", c" + std::to_string(i) + " " + cases[i].type;
        insert += ", ?";
        params.push_back(cases[i].in);
    }
    auto conn = connect();
    ASSERT_TRUE(await(conn->execText(create + ")")).ok());
    Result ins = await(conn->exec(insert + ")", params));
    ASSERT_TRUE(ins.ok()) << ins.error;
    EXPECT_EQ(ins.affected, 1u);

    const std::string select = "SELECT * FROM every_type WHERE id = ?";
    Result expected = now(blocking.execute(select, 1));
    ASSERT_EQ(expected.rows.size(), 1u);
    // Twice: the second run reuses the cached statement and its buffers.
    for (int round = 0; round < 2; ++round) {
        Result got = await(conn->exec(select, {1}));
        ASSERT_TRUE(got.ok()) << got.error;
        ASSERT_EQ(got.rows.size(), 1u);
        EXPECT_EQ(*got.columns, *expected.columns);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].type);
            EXPECT_TRUE(got.rows[0].cell(i + 1) == cases[i].out);
            EXPECT_TRUE(got.rows[0].cell(i + 1) == expected.rows[0].cell(i + 1));
        }
    }
    // The text protocol reads text cells, as the pool's execText does.
    Result text = await(conn->execText("SELECT c1, c9, c0 FROM every_type"));
    Result textExpected = now(blocking.execText("SELECT c1, c9, c0 FROM every_type"));
    ASSERT_EQ(text.rows.size(), 1u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(text.rows[0].cell(i) == textExpected.rows[0].cell(i));
    EXPECT_EQ(text.rows[0].str(1), thai);
}

TEST_F(AsyncSqlTest, ReportsErrorsInTheWordsABlockingCallerGets) {
    auto conn = connect();
    ASSERT_TRUE(await(conn->execText("CREATE TABLE uniq (name VARCHAR(20) PRIMARY KEY)")).ok());
    ASSERT_TRUE(await(conn->exec("INSERT INTO uniq VALUES (?)", {"a"})).ok());
    struct Case {
        bool prepared;
        std::string query;
        std::vector<Param> params;
        unsigned code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {true, "INSERT INTO uniq VALUES (?)", {"a"}, 1062, "Error 1062 (23000): Duplicate entry 'a' for key 'PRIMARY'"},
        {false, "INSERT INTO uniq VALUES ('a')", {}, 1062, "Error 1062 (23000): Duplicate entry 'a' for key 'PRIMARY'"},
        {true, "SELECT * FROM no_such_table", {}, 1146,
         "Error 1146 (42S02): Table '" + dbName() + ".no_such_table' doesn't exist"},
        {false, "SELEC 1", {}, 1064, ""},
        {true, "SELECT ?", {}, 0, "sql: expected 1 arguments, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        Result got = await(c.prepared ? conn->exec(c.query, c.params) : conn->execText(c.query));
        Result expected = c.prepared ? now(blocking.exec(c.query, c.params)) : now(blocking.execText(c.query));
        EXPECT_FALSE(got.ok());
        EXPECT_EQ(got.errorCode, c.code);
        EXPECT_EQ(got.error, expected.error);
        if (!c.text.empty()) {
            EXPECT_EQ(got.error, c.text);
        }
        EXPECT_TRUE(got.rows.empty());
        EXPECT_FALSE(conn->broken());
    }
    EXPECT_EQ(await(conn->exec("SELECT COUNT(*) FROM uniq", {})).rows.at(0).i64(0), 1);

    // A server nobody listens on.
    Settings nowhere = settings();
    nowhere.port = 1;
    AsyncConnection lost(waiter);
    Result r = await(lost.connect(nowhere, address(nowhere)));
    EXPECT_EQ(r.errorCode, 2002u);
    EXPECT_TRUE(r.error.starts_with("Error 2002 (HY000): ")) << r.error;
    EXPECT_FALSE(lost.connected());
    EXPECT_FALSE(await(lost.exec("SELECT 1", {})).ok());
}

TEST_F(AsyncSqlTest, ConnectsWithTheSessionSettings) {
    Settings s = settings();
    s.sessionInit = "SET SESSION sql_mode = 'ANSI_QUOTES'";
    auto conn = connect(s);
    Result r = await(conn->execText("SELECT @@SESSION.sql_mode, @@character_set_connection, DATABASE()"));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].str(0), "ANSI_QUOTES");
    EXPECT_EQ(r.rows[0].str(1), "utf8mb4");
    EXPECT_EQ(r.rows[0].str(2), dbName());

    s.sessionInit = "SET SESSION no_such_variable = 1";
    AsyncConnection failing(waiter);
    r = await(failing.connect(s, address(s)));
    EXPECT_EQ(r.errorCode, 1193u) << r.error;
    EXPECT_FALSE(failing.connected());
}

TEST_F(AsyncSqlTest, TransactionsCommitOnlyWhenAsked) {
    ASSERT_TRUE(
        now(blocking.execText("CREATE TABLE tx_rows (id INT AUTO_INCREMENT PRIMARY KEY, v INT) ENGINE=InnoDB")));
    auto count = [&] { return now(blocking.exec("SELECT COUNT(*) FROM tx_rows")).rows.at(0).i64(0); };
    auto conn = connect();

    ASSERT_TRUE(await(conn->begin()).ok());
    ASSERT_TRUE(await(conn->exec("INSERT INTO tx_rows (v) VALUES (?)", {1})).ok());
    EXPECT_EQ(await(conn->exec("SELECT COUNT(*) FROM tx_rows", {})).rows.at(0).i64(0), 1);  // visible inside
    EXPECT_EQ(count(), 0);                                                               // not outside
    ASSERT_TRUE(await(conn->rollback()).ok());
    EXPECT_EQ(count(), 0);

    ASSERT_TRUE(await(conn->begin()).ok());
    ASSERT_TRUE(await(conn->exec("INSERT INTO tx_rows (v) VALUES (?)", {2})).ok());
    EXPECT_EQ(count(), 0);
    ASSERT_TRUE(await(conn->commit()).ok());
    EXPECT_EQ(count(), 1);

    // Out of any transaction again: each statement commits on its own.
    ASSERT_TRUE(await(conn->exec("INSERT INTO tx_rows (v) VALUES (?)", {3})).ok());
    EXPECT_EQ(count(), 2);
}

TEST_F(AsyncSqlTest, AConnectionKilledByTheServerIsReportedLost) {
    auto conn = connect();
    std::int64_t id = await(conn->exec("SELECT CONNECTION_ID()", {})).rows.at(0).i64(0);
    ASSERT_TRUE(now(blocking.execute("KILL CONNECTION ?", id)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Result r = await(conn->exec("SELECT CONNECTION_ID()", {}));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.errorCode == 2006 || r.errorCode == 2013 || r.errorCode == 1927) << r.error;
    EXPECT_TRUE(conn->broken());

    // Killed inside a transaction, with the COMMIT the next call.
    auto other = connect();
    ASSERT_TRUE(await(other->begin()).ok());
    id = await(other->exec("SELECT CONNECTION_ID()", {})).rows.at(0).i64(0);
    ASSERT_TRUE(now(blocking.execute("KILL CONNECTION ?", id)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(await(other->commit()).ok());
    EXPECT_TRUE(other->broken());

    EXPECT_TRUE(await(connect()->exec("SELECT 1", {})).ok());  // the server serves new ones
}

// No call blocks the loop: fifty statements that each wait 0.2 s on the server run at the
// same time on one thread.
TEST_F(AsyncSqlTest, FiftyConnectionsWaitAtOnceOnOneThread) {
    constexpr int kConnections = 50;
    std::vector<std::unique_ptr<AsyncConnection>> conns;
    int connected = 0;
    for (int i = 0; i < kConnections; ++i) {
        conns.push_back(std::make_unique<AsyncConnection>(waiter));
        Settings s = settings();
        core::spawn(conns.back()->connect(s, address(s)), [&](core::Outcome<Result> o) {
            Result r = o.get();
            EXPECT_TRUE(r.ok()) << r.error;
            ++connected;
        });
    }
    io.restart();
    io.run();
    ASSERT_EQ(connected, kConnections);

    int done = 0;
    const std::vector<Param> none;  // outlives the statements, which run after this loop
    auto start = std::chrono::steady_clock::now();
    for (auto& conn : conns)
        core::spawn(conn->exec("SELECT SLEEP(0.2)", none), [&](core::Outcome<Result> o) {
            Result r = o.get();
            EXPECT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(r.rows.at(0).i64(0), 0);
            ++done;
        });
    EXPECT_EQ(done, 0);  // each is waiting for the server
    io.restart();
    io.run();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(done, kConnections);
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(2));  // one after another it would take 10 s
}

// The same server through a pool that serves one event loop (loop number 0 of one, run on
// the test's thread): a share of requests holds at most half of its loop's connections, and
// a transaction its owner drops is rolled back on the loop with its connection given back.
class LoopPoolTest : public AsyncSqlTest {
protected:
    static Settings onePool() {
        Settings s = settings();
        s.poolSize = Database::kMinPerLoop;  // one loop: four connections, two per share
        return s;
    }
    void SetUp() override {
        AsyncSqlTest::SetUp();
        db.useLoops(1);
    }
    // Starts the task on the loop in the environment; counts it in `finished` when done.
    void start(Task<void> task, const core::TaskEnv& in) {
        core::spawn(std::move(task).in(&in), [this](core::Outcome<void> out) {
            out.get();
            ++finished;
        });
    }
    // Runs the loop until done() holds; fails the test when it does not within a minute.
    template <class Done>
    void runUntil(Done done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "the loop's tasks did not finish within a minute";
                return;
            }
            io.restart();
            io.run_one_for(std::chrono::milliseconds(50));
        }
    }

    core::AsioLoop loop{io, 0};
    Database db{onePool()};
    int finished = 0;
};

TEST_F(LoopPoolTest, AShareHoldsAtMostHalfOfItsLoopsConnections) {
    const core::TaskEnv slowRoute{&loop, 7}, otherRoute{&loop, 8};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<double> slowDone;
    double otherDone = 0;
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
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
    runUntil([&] { return finished == 4; });

    // Two of the slow route's statements run together, the third waits for one of them; the
    // other route finds a connection at once.
    ASSERT_EQ(slowDone.size(), 3u);
    EXPECT_LT(slowDone[1], 0.75);
    EXPECT_GE(slowDone[2], 0.75);
    EXPECT_LT(otherDone, 0.35);
    EXPECT_EQ(db.pool().inUse, 0u);

    // Nothing of the finished wait stays on the loop (a timer per wait lived on until its
    // deadline, a minute later, and under load such timers piled up by the hundred thousand).
    const auto idleFrom = std::chrono::steady_clock::now();
    io.restart();
    io.run_for(std::chrono::seconds(5));  // returns at once when the loop has nothing left to do
    EXPECT_TRUE(io.stopped()) << "work left on the loop";
    EXPECT_LT(std::chrono::steady_clock::now() - idleFrom, std::chrono::seconds(1));
}

TEST_F(LoopPoolTest, ARequestHoldingNothingWaitsForItsShareBeyondTheConnectTimeOut) {
    // Requests of one route (each its own environment) held on slow statements use up the
    // route's share for longer than the connect time-out.
    Settings s = onePool();
    s.connectTimeoutSeconds = 1;
    s.readTimeoutSeconds = 10;
    Database patient(s);
    patient.useLoops(1);
    const core::TaskEnv held1{&loop, 5}, held2{&loop, 5}, queued{&loop, 5}, nested{&loop, 5};
    const auto begin = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
    auto slow = [&]() -> Task<void> {
        Result r = co_await patient.execText("SELECT SLEEP(1.6)");
        EXPECT_TRUE(r.ok()) << r.error;
    };
    double queuedDone = 0;
    Result queuedResult, nestedResult;
    // One that holds nothing waits its turn, past the connect time-out.
    auto waiting = [&]() -> Task<void> {
        queuedResult = co_await patient.execText("SELECT 1");
        queuedDone = seconds();
    };
    // One that holds a connection and asks for another fails after the connect time-out
    // instead of waiting for itself.
    auto holding = [&]() -> Task<void> {
        Tx tx = co_await patient.begin();
        EXPECT_TRUE(tx.ok()) << tx.error();
        nestedResult = co_await patient.execText("SELECT 2");
        co_await tx.rollback();
    };
    start(slow(), held1);
    start(slow(), held2);
    start(waiting(), queued);
    runUntil([&] { return finished == 3; });
    EXPECT_TRUE(queuedResult.ok()) << queuedResult.error;
    EXPECT_GE(queuedDone, 1.5);

    const core::TaskEnv other{&loop, 6};
    start(slow(), other);  // the other route's share: one of two connections
    start(holding(), nested);
    runUntil([&] { return finished == 5; });
    EXPECT_TRUE(nestedResult.ok()) << nestedResult.error;  // its share had a second connection

    start(slow(), held1);
    start(holding(), nested);  // takes the share's second connection, then asks for a third
    runUntil([&] { return finished == 7; });
    EXPECT_FALSE(nestedResult.ok());
    EXPECT_TRUE(nestedResult.error.starts_with("sql: no free connection within 1s")) << nestedResult.error;
    EXPECT_EQ(patient.pool().inUse, 0u);
    EXPECT_EQ(held1.held + held2.held + queued.held + nested.held, 0u);
}

TEST_F(LoopPoolTest, ADroppedTransactionIsRolledBackAndItsConnectionGivenBack) {
    Result made = now(db.execText("CREATE TABLE IF NOT EXISTS dropped (n INT) ENGINE=InnoDB"));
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
    runUntil([&] { return finished == 1 && db.pool().inUse == 0; });

    auto count = [&]() -> Task<void> {
        Result r = co_await db.execText("SELECT COUNT(*) FROM dropped");
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.ok() ? r.rows.at(0).i64(std::size_t(0)) : -1, 0);
    };
    start(count(), route);
    runUntil([&] { return finished == 2; });
    EXPECT_EQ(db.pool().open, open + 1);  // the loop's one connection served both
}

}  // namespace
}  // namespace pawlert::sql
