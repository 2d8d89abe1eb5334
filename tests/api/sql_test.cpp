// The database layer against a real MariaDB server. The server is named by
// PAWLERT_TEST_DB_HOST / _PORT / _USER / _PASSWORD; without a port the database tests
// are skipped. Each run works in a database of its own, dropped at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/event_loop.hpp"
#include "db/sql.hpp"
#include "harness.hpp"

namespace pawlert::sql {
namespace {

using apitest::now;

// ---- Conversions and addresses: no server needed ----

TEST(SqlRow, ConvertsBetweenCellTypes) {
    // The cells cover each kind a Row can hold: NULL, a negative int64, the largest uint64, the
    // doubles 0.1 and 1e21, decimal text, integer text, the words "true" and "abc", a DateTime
    // with microseconds, and date-time text with a half second. The index of each cell is used
    // below.
    Row row({nullptr, std::int64_t(-5), std::uint64_t(18446744073709551615ull), 0.1, 1e21, std::string("1234.50"),
             std::string("42"), std::string("true"), std::string("abc"), DateTime{2024, 2, 29, 23, 59, 58, 123456},
             std::string("2024-01-02 03:04:05.5")});

    // A NULL cell reads as zero or as the empty string through the plain accessors. The opt*
    // accessors are the only way to tell NULL apart from a real zero.
    EXPECT_TRUE(row.isNull(0));
    EXPECT_EQ(row.i64(0), 0);
    EXPECT_EQ(row.str(0), "");
    EXPECT_FALSE(row.optI64(0));
    EXPECT_FALSE(row.optStr(0));
    EXPECT_FALSE(row.optTime(0));

    // Numbers turn into text in their shortest form, so 1e21 becomes "1e+21" and not a long run of
    // digits. Asking i64 for the double 0.1 gives 0, so the fraction is dropped.
    EXPECT_EQ(row.str(1), "-5");
    EXPECT_EQ(row.f64(1), -5.0);
    EXPECT_EQ(row.str(2), "18446744073709551615");
    EXPECT_EQ(row.str(3), "0.1");
    EXPECT_EQ(row.str(4), "1e+21");
    EXPECT_EQ(row.i64(3), 0);

    // The text "1234.50" reads as 1234.5 as a double and as 1234 as an integer. As text it keeps
    // the trailing zero that the server sent.
    EXPECT_EQ(row.f64(5), 1234.5);  // DECIMAL text
    EXPECT_EQ(row.i64(5), 1234);
    EXPECT_EQ(row.str(5), "1234.50");
    EXPECT_EQ(row.i64(6), 42);
    EXPECT_EQ(row.optI64(6), 42);

    // Any nonzero number counts as true, and so does the text "true". The text "abc" reads as
    // false and as integer 0, so text that cannot be parsed gives zero rather than an error.
    EXPECT_TRUE(row.boolean(1));
    EXPECT_TRUE(row.boolean(7));
    EXPECT_FALSE(row.boolean(8));
    EXPECT_EQ(row.i64(8), 0);

    // str drops the microseconds of a DateTime. Parsing "…05.5" turns the half second into 500000
    // microseconds. Text that is not a date gives a default DateTime.
    EXPECT_EQ(row.str(9), "2024-02-29 23:59:58");
    EXPECT_EQ(row.time(9), (DateTime{2024, 2, 29, 23, 59, 58, 123456}));
    EXPECT_EQ(row.time(10), (DateTime{2024, 1, 2, 3, 4, 5, 500000}));
    EXPECT_EQ(row.time(8), DateTime{});
}

TEST(SqlAddress, ParsesTheAddressForms) {
    struct Case {
        std::string_view addr;
        std::string host;
        unsigned port;
        std::string socket;
        std::string error;
    } cases[] = {
        {"db.internal:3307", "db.internal", 3307, "", ""},
        {"[::1]:3308", "::1", 3308, "", ""},
        {"db.internal", "db.internal", 3306, "", ""},
        {"::1", "::1", 3306, "", ""},
        {"unix(/run/mysqld/mysqld.sock)", "127.0.0.1", 3306, "/run/mysqld/mysqld.sock", ""},
        {"db:x", "", 0, "", "invalid port \"x\""},
        {"db:70000", "", 0, "", "invalid port \"70000\""},
        {"db:", "", 0, "", "invalid port \"\""},
        {"unix(", "", 0, "", "invalid address \"unix(\""},
    };
    // Each case starts from a fresh Settings. When parsing fails, the other fields are not
    // checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        Settings s;
        EXPECT_EQ(parseAddress(c.addr, s), c.error);
        if (!c.error.empty()) continue;
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.unixSocket, c.socket);
        // A single address never fills the list of extra nodes.
        EXPECT_TRUE(s.moreNodes.empty());
    }
}

// The nodes of a cluster, in order: the first in host/port, the others after it.
TEST(SqlAddress, ParsesListsOfNodes) {
    Settings s;
    // Spaces after the commas are accepted, and a unix socket may appear in the list. The first
    // node fills host and port, and the rest go into moreNodes in their written order.
    ASSERT_EQ(parseAddress("db1:3307, [::1]:3308,unix(/run/db.sock)", s), "");
    EXPECT_EQ(s.host, "db1");
    EXPECT_EQ(s.port, 3307u);
    ASSERT_EQ(s.moreNodes.size(), 2u);
    EXPECT_EQ(s.moreNodes[0].host, "::1");
    EXPECT_EQ(s.moreNodes[0].port, 3308u);
    EXPECT_EQ(s.moreNodes[1].unixSocket, "/run/db.sock");

    // An empty entry anywhere fails the whole string: doubled, trailing and leading commas all do.
    // The error quotes the entire input, not just the empty entry.
    for (std::string_view bad : {"db1:3306,,db2", "db1:3306,", ",db2"}) {
        Settings t;
        EXPECT_EQ(parseAddress(bad, t), "invalid address \"" + std::string(bad) + "\"");
    }
    Settings t;
    // A bad port in a later node is reported as a port error naming the port text.
    EXPECT_EQ(parseAddress("db1,db2:x", t), "invalid port \"x\"");
}

// Nothing listens on port 1, so connecting fails with client error 2002. The short timeout bounds
// the test if the connect hangs instead of being refused.
TEST(SqlConnect, ReportsAnUnreachableServer) {
    Settings s;
    s.port = 1;  // nothing listens there
    s.connectTimeoutSeconds = 2;
    Database db(s);
    // ping returns the error text, and that text is empty on success.
    EXPECT_TRUE(now(db.ping()).starts_with("Error 2002 (HY000): ")) << now(db.ping());
    // A failed connect comes back as a Result carrying the code, not as an exception. begin
    // likewise returns a Tx that is not ok.
    Result r = now(db.exec("SELECT 1"));
    EXPECT_EQ(r.errorCode, 2002u);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(now(db.begin()).ok());
}

// ---- Against the server ----

class SqlTest : public ::testing::Test {
protected:
    // These are the server's settings with no database selected, as needed to create and drop the
    // test database. Without a configured server, a default DbServer still yields Settings, and
    // SetUp then skips the test.
    static Settings base() {
        return apitest::testDbServer().value_or(apitest::DbServer{}).sqlSettings();
    }
    // Tests that need one pooled connection, or a fixed number of them, pass poolSize. Otherwise
    // the pool holds 4.
    static Settings settings(std::size_t poolSize = 4) {
        Settings s = base();
        s.database = dbName();
        s.poolSize = poolSize;
        return s;
    }
    // The process id keeps concurrent runs against one server in separate databases.
    static std::string dbName() { return "pawlert_sqltest_" + std::to_string(getpid()); }
    static bool haveServer() { return apitest::testDbServer().has_value(); }

    // This runs once before the suite's tests. Without a server it does nothing, and SetUp skips
    // each test instead.
    static void SetUpTestSuite() {
        if (!haveServer()) return;
        Database admin(base());
        Result r = now(admin.execText("CREATE DATABASE IF NOT EXISTS " + dbName() + " CHARACTER SET utf8mb4"));
        ASSERT_TRUE(r.ok()) << r.error;
    }
    static void TearDownTestSuite() {
        // The drop's result is ignored, since the suite is already over.
        if (haveServer()) ignore(now(Database(base()).execText("DROP DATABASE IF EXISTS " + dbName())));
    }
    void SetUp() override {
        if (!haveServer()) GTEST_SKIP() << "PAWLERT_TEST_DB_PORT is not set";
    }

    // This returns the id of whichever pooled connection served this statement. With a pool of
    // one, that is the only connection.
    static std::int64_t connectionId(Database& db) { return now(db.exec("SELECT CONNECTION_ID()")).rows.at(0).i64(0); }
};

TEST_F(SqlTest, RoundTripsEveryValueType) {
    // The blob is 3 << 20 = 3145728 bytes of i*7 % 256. Because 7 and 256 share no factor, every
    // byte value from 0 to 255 appears, including zero bytes.
    std::string blob;
    for (int i = 0; i < 3 << 20; ++i) blob.push_back(char(i * 7 % 256));
    const std::string thai = "แมวบาดเจ็บที่ขาหลัง 🐱 ต้องการความช่วยเหลือ";
    struct Case {
        std::string column;
        // Some cases show how a type comes back: an empty optional binds as NULL, a uint64 sent as
        // text returns as uint64, INT UNSIGNED 7 and TINYINT(1) true return as int64, DECIMAL
        // returns as text padded to its scale (1234.5 gives "1234.50"), and TIME returns as text.
        Param in;
        Cell out;
    } cases[] = {
        {"BIGINT", nullptr, nullptr},
        {"BIGINT", std::optional<int>(), nullptr},
        {"BIGINT", -9223372036854775807LL - 1, std::int64_t(-9223372036854775807LL - 1)},
        {"BIGINT UNSIGNED", "18446744073709551615", std::uint64_t(18446744073709551615ull)},
        {"INT UNSIGNED", 7, std::int64_t(7)},
        {"TINYINT(1)", true, std::int64_t(1)},
        {"DOUBLE", 0.1, 0.1},
        {"DECIMAL(15,2)", 1234.5, std::string("1234.50")},
        {"DECIMAL(10,8)", "13.75630000", std::string("13.75630000")},
        {"DATETIME(6)", DateTime{2024, 2, 29, 23, 59, 58, 123456}, DateTime{2024, 2, 29, 23, 59, 58, 123456}},
        {"DATETIME", DateTime{1999, 12, 31, 1, 2, 3}, DateTime{1999, 12, 31, 1, 2, 3}},
        {"DATE", DateTime{2024, 1, 2}, DateTime{2024, 1, 2}},
        {"TIME", "12:34:56", std::string("12:34:56")},
        {"VARCHAR(100)", thai, thai},
        {"TEXT", "", std::string()},
        {"ENUM('emergency','deceased')", "deceased", std::string("deceased")},
        {"LONGBLOB", blob, blob},
    };
    // Each case gets a table of its own, numbered by n, so earlier column types cannot clash with
    // later ones.
    Database db(settings());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        std::string table = "round_trip_" + std::to_string(n++);
        ASSERT_TRUE(
            now(db.execText("CREATE TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, v " + c.column + ")")));
        // exec takes a vector of Params. execute, used below, takes the parameters as separate
        // arguments.
        Result ins = now(db.exec("INSERT INTO " + table + " (v) VALUES (?)", {c.in}));
        ASSERT_TRUE(ins.ok()) << ins.error;
        // The row is the first in a fresh AUTO_INCREMENT table, so its id is 1.
        EXPECT_EQ(ins.insertId, 1u);
        EXPECT_EQ(ins.affected, 1u);
        // Twice: the second read reuses the cached statement and its buffers.
        for (int round = 0; round < 2; ++round) {
            // The id bound here is the row just inserted.
            Result sel = now(db.execute("SELECT v FROM " + table + " WHERE id = ?", 1));
            ASSERT_TRUE(sel.ok()) << sel.error;
            ASSERT_EQ(sel.rows.size(), 1u);
            EXPECT_TRUE(sel.rows[0].cell(0) == c.out);
        }
    }
}

TEST_F(SqlTest, ReadsManyRowsWithVaryingLengths) {
    // With a pool of one, every statement runs on the same connection and reuses its cached
    // statements.
    Database db(settings(1));
    ASSERT_TRUE(now(db.execText("CREATE TABLE lengths (id INT PRIMARY KEY, s TEXT)")));
    // Row i holds i*37 'x' characters, from the empty string for row 0 up to 1813 bytes for row
    // 49.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(now(db.execute("INSERT INTO lengths VALUES (?, ?)", i, std::string(i * 37, 'x'))));
    Result r = now(db.exec("SELECT id, s FROM lengths ORDER BY id"));
    ASSERT_EQ(r.rows.size(), 50u);
    // The expected length is derived from the id: for example, id 3 must hold 111 characters.
    for (const Row& row : r.rows) EXPECT_EQ(row.str(1), std::string(row.i64(0) * 37, 'x'));
    // A short result after a long one on the same cached buffers.
    EXPECT_EQ(now(db.execute("SELECT s FROM lengths WHERE id = ?", 1)).rows.at(0).str(0), std::string(37, 'x'));
}

// Server errors read "Error <code> (<SQLSTATE>): <message>", and the code also goes into
// errorCode.
TEST_F(SqlTest, ReportsStatementErrorsWithNumberAndState) {
    Database db(settings());
    ASSERT_TRUE(now(db.execText("CREATE TABLE uniq (name VARCHAR(20) PRIMARY KEY)")));
    ASSERT_TRUE(now(db.execute("INSERT INTO uniq VALUES (?)", "a")));

    // The last case is refused by the layer itself, before it reaches the server. It is reported
    // with errorCode 0 and a message that starts with "sql:".
    struct Case {
        std::string query;
        std::vector<Param> params;
        unsigned code;
        std::string prefix;
    } cases[] = {
        {"INSERT INTO uniq VALUES (?)", {"a"}, 1062, "Error 1062 (23000): Duplicate entry 'a'"},
        {"SELECT * FROM no_such_table", {}, 1146, "Error 1146 (42S02): Table '" + dbName() + ".no_such_table'"},
        {"SELEC 1", {}, 1064, "Error 1064 (42000): You have an error in your SQL syntax"},
        {"SELECT ?", {}, 0, "sql: expected 1 arguments, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Result r = now(db.exec(c.query, c.params));
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.errorCode, c.code);
        EXPECT_TRUE(r.error.starts_with(c.prefix)) << r.error;
        // A failed statement carries no rows.
        EXPECT_TRUE(r.rows.empty());
    }
    // The connection stays usable after statement errors.
    EXPECT_EQ(now(db.exec("SELECT COUNT(*) FROM uniq")).rows.at(0).i64(0), 1);
    // execText reports server errors with the same code as exec.
    EXPECT_EQ(now(db.execText("INSERT INTO uniq VALUES ('a')")).errorCode, 1062u);
}

// execText runs unprepared SQL, which is needed for DDL. Its cells arrive as text, and the Row
// accessors parse them.
TEST_F(SqlTest, ExecTextRunsDdlAndReadsTextCells) {
    Database db(settings());
    const std::string create =
        "CREATE TABLE IF NOT EXISTS texty (id INT AUTO_INCREMENT PRIMARY KEY, at DATETIME, n INT)";
    ASSERT_TRUE(now(db.execText(create)));
    // The second CREATE succeeds because of IF NOT EXISTS.
    ASSERT_TRUE(now(db.execText(create)));  // idempotent
    Result ins = now(db.execText("INSERT INTO texty (at, n) VALUES ('2024-05-06 07:08:09', NULL), (NULL, 5)"));
    ASSERT_TRUE(ins.ok()) << ins.error;
    EXPECT_EQ(ins.affected, 2u);
    // In a multi-row INSERT, insertId is the id of the first row written (1), not of the last one.
    EXPECT_EQ(ins.insertId, 1u);
    Result sel = now(db.execText("SELECT at, n FROM texty ORDER BY id"));
    ASSERT_EQ(sel.rows.size(), 2u);
    // A DATETIME that arrives as text is parsed by time().
    EXPECT_EQ(sel.rows[0].time(0), (DateTime{2024, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(sel.rows[0].isNull(1));
    EXPECT_EQ(sel.rows[1].i64(1), 5);
}

// An UPDATE that sets values a row already has changes nothing but still matches it.
TEST_F(SqlTest, UpdatesReportChangedAndMatchedRows) {
    Database db(settings());
    ASSERT_TRUE(now(db.execText("CREATE TABLE upd (id INT PRIMARY KEY, v INT)")));
    ASSERT_TRUE(now(db.exec("INSERT INTO upd VALUES (1, 5), (2, 6)")));
    struct Case {
        const char* query;
        std::uint64_t affected, matched;
    };
    // In the first case v is already 5, so the row is matched but not changed. In the second, both
    // rows change. In the third, no row has id 3. A DELETE counts its one row both ways.
    const Case cases[] = {
        {"UPDATE upd SET v = 5 WHERE id = 1", 0, 1},
        {"UPDATE upd SET v = 7 WHERE id IN (1, 2)", 2, 2},
        {"UPDATE upd SET v = 7 WHERE id = 3", 0, 0},
        {"DELETE FROM upd WHERE id = 2", 1, 1},
    };
    for (const Case& c : cases) {
        Result r = now(db.exec(c.query));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.affected, c.affected) << c.query;
        EXPECT_EQ(r.matched, c.matched) << c.query;
    }
}

TEST_F(SqlTest, TransactionsCommitOnlyWhenAsked) {
    // The pool holds two connections, so count() can run while a Tx holds the other one.
    Database db(settings(2));
    ASSERT_TRUE(now(db.execText("CREATE TABLE tx_rows (id INT AUTO_INCREMENT PRIMARY KEY, v INT) ENGINE=InnoDB")));
    // count() runs outside any Tx, so it sees only committed rows.
    auto count = [&] { return now(db.exec("SELECT COUNT(*) FROM tx_rows")).rows.at(0).i64(0); };
    {
        // begin takes a connection out of the pool for the Tx's lifetime.
        Tx tx = now(db.begin());
        ASSERT_TRUE(tx.ok()) << tx.error();
        Result r = now(tx.execute("INSERT INTO tx_rows (v) VALUES (?)", 1));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.insertId, 1u);
        EXPECT_EQ(now(tx.exec("SELECT COUNT(*) FROM tx_rows")).rows.at(0).i64(0), 1);  // visible inside
    }                                                                                  // dropped without commit
    // Destroying the Tx without a commit rolled the insert back.
    EXPECT_EQ(count(), 0);
    {
        Tx tx = now(db.begin());
        ASSERT_TRUE(now(tx.execute("INSERT INTO tx_rows (v) VALUES (?)", 2)));
        now(tx.rollback());
        // After rollback, the Tx refuses further statements instead of running them on its own.
        EXPECT_FALSE(now(tx.exec("SELECT 1")).ok());
    }
    EXPECT_EQ(count(), 0);
    {
        Tx tx = now(db.begin());
        ASSERT_TRUE(now(tx.execute("INSERT INTO tx_rows (v) VALUES (?)", 3)));
        ASSERT_TRUE(now(tx.execute("UPDATE tx_rows SET v = v + 1 WHERE v = ?", 3)));
        // commit returns an empty string on success. A second commit is an error, because the
        // transaction has already ended.
        EXPECT_EQ(now(tx.commit()), "");
        EXPECT_NE(now(tx.commit()), "");  // over
    }
    EXPECT_EQ(count(), 1);
    // The insert stored 3, and the update added 1, giving 4.
    EXPECT_EQ(now(db.exec("SELECT v FROM tx_rows")).rows.at(0).i64(0), 4);
    // The connections went back to the pool out of any transaction: autocommit works.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(now(db.execute("INSERT INTO tx_rows (v) VALUES (?)", 9)));
    // A fresh Database with its own connections sees the committed row plus the two inserts, so
    // the count is 3.
    EXPECT_EQ(now(Database(settings()).exec("SELECT COUNT(*) FROM tx_rows")).rows.at(0).i64(0), 3);
}

// A deadlock rolls the whole transaction back on the server: the losing Tx must neither run
// later statements on their own nor report a successful commit.
TEST_F(SqlTest, DeadlockEndsTheTransaction) {
    Database db(settings());
    ASSERT_TRUE(now(db.execText("CREATE TABLE dl (id INT PRIMARY KEY, v INT)")));
    ASSERT_TRUE(now(db.exec("INSERT INTO dl VALUES (1, 0), (2, 0)")));
    // Each Tx holds a pooled connection of its own.
    Tx a = now(db.begin());
    Tx b = now(db.begin());
    // a locks row 1 and b locks row 2.
    ASSERT_TRUE(now(a.exec("UPDATE dl SET v = 1 WHERE id = 1")));
    ASSERT_TRUE(now(b.exec("UPDATE dl SET v = 2 WHERE id = 2")));
    Result ra;
    // The thread's update of row 2 blocks on b's lock. The 300 ms sleep lets that wait begin
    // before b asks for row 1. Whichever order the server sees, one of the two statements is
    // chosen as the deadlock victim.
    std::thread waiter([&] { ra = now(a.exec("UPDATE dl SET v = 1 WHERE id = 2")); });  // waits for b
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Result rb = now(b.exec("UPDATE dl SET v = 2 WHERE id = 1"));  // closes the cycle
    waiter.join();

    // Exactly one of the two statements fails, and the test works out which Tx lost from that.
    ASSERT_NE(ra.ok(), rb.ok()) << ra.error << " / " << rb.error;
    Tx& loser = ra.ok() ? b : a;
    Tx& winner = ra.ok() ? a : b;
    // 1213 is the deadlock error.
    EXPECT_EQ((ra.ok() ? rb : ra).errorCode, 1213u);
    EXPECT_FALSE(now(loser.exec("UPDATE dl SET v = 9 WHERE id = 1")).ok());
    EXPECT_FALSE(now(loser.commit()).empty());
    EXPECT_EQ(now(winner.commit()), "");
    // The winner wrote its own value to both rows: a writes 1 and b writes 2.
    int v = ra.ok() ? 1 : 2;
    Result rows = now(db.exec("SELECT v FROM dl ORDER BY id"));
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0].i64(0), v);
    EXPECT_EQ(rows.rows[1].i64(0), v);
}

// Two units lock the same two rows in opposite orders: the server makes one the victim of a
// deadlock, and the layer runs that unit again, so both complete.
TEST_F(SqlTest, AUnitLostToADeadlockRunsAgainAndCompletes) {
    Database db(settings());
    ASSERT_TRUE(now(db.execText("CREATE TABLE pair (id INT PRIMARY KEY, v INT)")));
    ASSERT_TRUE(now(db.exec("INSERT INTO pair VALUES (1, 0), (2, 0)")));
    std::atomic<int> holdingFirst{0};
    auto bothRows = [&](int first, int second, int& runs) {
        // transact runs the coroutine inside a transaction of its own and returns what the
        // coroutine returns. The unit commits itself, and an empty string means success.
        return now(db.transact([&](Tx& tx) -> core::Task<std::string> {
            Result r = co_await tx.execute("UPDATE pair SET v = v + 1 WHERE id = ?", first);
            if (!r) co_return r.error;
            // Only the first run waits, for at most 500 × 10 ms = 5 s, until both units hold their
            // first row. This guarantees that the opposite lock orders overlap. A second run skips
            // the wait so that it does not stall.
            if (++runs == 1) {  // the first run waits until both units hold their first row
                ++holdingFirst;
                for (int i = 0; i < 500 && holdingFirst < 2; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            r = co_await tx.execute("UPDATE pair SET v = v + 1 WHERE id = ?", second);
            if (!r) co_return r.error;
            std::string committed = co_await tx.commit();
            co_return committed;
        }));
    };
    // retries() counts runs repeated across the whole Database, so the test compares the
    // difference.
    const std::uint64_t before = db.retries();
    int runsA = 0, runsB = 0;
    std::string errorB;
    // B locks row 2 and then row 1 on another thread, while A locks row 1 and then row 2 on this
    // thread.
    std::thread b([&] { errorB = bothRows(2, 1, runsB); });
    std::string errorA = bothRows(1, 2, runsA);
    b.join();

    EXPECT_EQ(errorA, "");
    EXPECT_EQ(errorB, "");
    // Each unit runs once, and the victim runs a second time, so the total is 3.
    EXPECT_EQ(runsA + runsB, 3);  // one of them ran twice
    EXPECT_EQ(db.retries() - before, 1u);
    // Each unit adds 1 to each row, so both rows end at 2, and SUM(v = 2) counts 2 rows.
    EXPECT_EQ(now(db.exec("SELECT SUM(v = 2) FROM pair")).rows.at(0).i64(0), 2);
}

// A unit that keeps meeting a conflict (or a node that is not ready) gives up after the
// limit with the error; other errors end it at once. Single statements likewise.
TEST_F(SqlTest, OnlyConflictsAreRetriedAndOnlyUpToTheLimit) {
    // runs is how many times the unit is expected to start. kMaxAttempts is the layer's limit for
    // errors that can be retried.
    struct Case {
        unsigned code;
        std::string state;
        int runs;
    } cases[] = {
        {1213, "40001", kMaxAttempts},  // deadlock; a cluster's certification failure
        {1047, "08S01", kMaxAttempts},  // a cluster node that is not ready
        {1205, "HY000", 1},             // lock wait time-out: the wait would only repeat
        {1062, "23000", 1},
    };
    Database db(settings());
    ASSERT_TRUE(now(db.execText("CREATE TABLE kept (id INT PRIMARY KEY)")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // SIGNAL raises an error with a chosen SQLSTATE and error number, so each error class can
        // be produced on demand.
        const std::string raise = "SIGNAL SQLSTATE '" + c.state + "' SET MYSQL_ERRNO = " + std::to_string(c.code) +
                                  ", MESSAGE_TEXT = 'raised'";
        const std::string expected = "Error " + std::to_string(c.code) + " (" + c.state + "): raised";
        int runs = 0;
        std::uint64_t before = db.retries();
        std::string error = now(db.transact([&](Tx& tx) -> core::Task<std::string> {
            ++runs;
            // Each run inserts its run number before the error. This gives the rollback something
            // to undo, which the count below checks.
            Result r = co_await tx.execute("INSERT INTO kept VALUES (?)", runs);
            if (!r) co_return r.error;
            r = co_await tx.exec(raise);
            if (!r) co_return r.error;
            std::string committed = co_await tx.commit();
            co_return committed;
        }));
        // After the last run, the unit's error comes back unchanged.
        EXPECT_EQ(error, expected);
        EXPECT_EQ(runs, c.runs);
        // retries grows by runs − 1: kMaxAttempts − 1 for the retried codes, and 0 for the others.
        EXPECT_EQ(db.retries() - before, std::uint64_t(c.runs - 1));
        EXPECT_EQ(now(db.exec("SELECT COUNT(*) FROM kept")).rows.at(0).i64(0), 0);  // every run rolled back

        before = db.retries();
        // A single statement outside transact is retried the same number of times, and it ends
        // with the same error.
        Result single = now(db.exec(raise));
        EXPECT_EQ(single.error, expected);
        EXPECT_EQ(db.retries() - before, std::uint64_t(c.runs - 1));
    }
}

// A unit that returns without committing (its answer, e.g. a guard that found nothing) is
// rolled back and not run again.
TEST_F(SqlTest, AUnitThatDoesNotCommitIsRolledBack) {
    Database db(settings());
    ASSERT_TRUE(now(db.execText("CREATE TABLE undone (id INT PRIMARY KEY)")));
    int runs = 0;
    // The unit's return type is int, and transact passes its value through.
    int answer = now(db.transact([&](Tx& tx) -> core::Task<int> {
        ++runs;
        Result r = co_await tx.execute("INSERT INTO undone VALUES (?)", 1);
        // The insert succeeds, so 409 is returned without a commit. The layer rolls the
        // transaction back, and it does not treat the return as a failure to run again.
        co_return r ? 409 : 500;
    }));
    EXPECT_EQ(answer, 409);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(now(db.exec("SELECT COUNT(*) FROM undone")).rows.at(0).i64(0), 0);
}

// With several nodes, a connection goes to the first that answers.
TEST_F(SqlTest, ConnectsToTheNextNodeWhenTheFirstIsDown) {
    Settings s = settings(2);
    ASSERT_EQ(parseAddress("127.0.0.1:1," + s.host + ":" + std::to_string(s.port), s), "");  // nothing listens on 1
    Database db(s);
    EXPECT_EQ(now(db.ping()), "");
    // The connection selected the configured database, so it reached the live node.
    Result r = now(db.exec("SELECT DATABASE()"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.rows.at(0).str(0), dbName());
    Tx tx = now(db.begin());  // a second connection, while the dead node rests
    EXPECT_TRUE(tx.ok()) << tx.error();

    // Every node down: the error of the last one tried.
    Settings dead = settings(1);
    // The short timeout bounds each failed connect.
    dead.connectTimeoutSeconds = 2;
    ASSERT_EQ(parseAddress("127.0.0.1:1,127.0.0.1:2", dead), "");
    // ping is called a second time only when the check fails, to show the text.
    EXPECT_TRUE(now(Database(dead).ping()).starts_with("Error 2002 (HY000): ")) << now(Database(dead).ping());
}

TEST_F(SqlTest, RunsTheSessionStatementOnEveryNewConnection) {
    Settings s = settings(2);
    // sessionInit is run on each connection once it has connected.
    s.sessionInit = "SET SESSION sql_select_limit = 7";
    Database db(s);
    // held keeps one of the two connections, so db.exec must open the other. Both report 7, which
    // shows the statement ran on each connection.
    Tx held = now(db.begin());  // the statement below needs a second connection
    EXPECT_EQ(now(held.exec("SELECT @@SESSION.sql_select_limit")).rows.at(0).i64(0), 7);
    EXPECT_EQ(now(db.exec("SELECT @@SESSION.sql_select_limit")).rows.at(0).i64(0), 7);

    // A statement the server refuses fails the connection with its error.
    s.sessionInit = "SET SESSION no_such_setting = 1";
    // The connection fails with the server's code and SQLSTATE for the refused SET, and ping
    // reports that.
    EXPECT_TRUE(now(Database(s).ping()).starts_with("Error 1193 (HY000): ")) << now(Database(s).ping());
}

TEST_F(SqlTest, SeesColumnsAddedAfterTheStatementWasCached) {
    // Each Database has a pool of one. db's single connection caches the SELECT, and the ALTER
    // comes through other's connection.
    Database db(settings(1));
    Database other(settings(1));
    ASSERT_TRUE(now(db.execText("CREATE TABLE altered (a INT)")));
    ASSERT_TRUE(now(db.exec("INSERT INTO altered VALUES (1)")));
    // This first SELECT caches the statement while the table still has one column.
    EXPECT_EQ(now(db.exec("SELECT * FROM altered")).rows.at(0).size(), 1u);
    ASSERT_TRUE(now(other.execText("ALTER TABLE altered ADD COLUMN b VARCHAR(10) DEFAULT 'bee'")));
    // The same query must now return both columns, with the default 'bee' filled into the existing
    // row.
    Result r = now(db.exec("SELECT * FROM altered"));
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.rows.at(0).size(), 2u);
    EXPECT_EQ(r.rows[0].str(1), "bee");
    // A different statement afterwards still gets its own correct result.
    EXPECT_EQ(now(db.exec("SELECT COUNT(*) FROM altered")).rows.at(0).i64(0), 1);  // still in step
}

// The server dropping a pooled connection costs at most one failed statement.
TEST_F(SqlTest, SurvivesTheServerDroppingConnections) {
    // db has a pool of one, so the connection that is killed is the only one it has. admin runs
    // the KILLs on its own connection.
    Database db(settings(1));
    Database admin(settings(1));
    // This runs SELECT 1 until it succeeds, giving up after 3 failures, and returns how many
    // failed. The tests accept 0 or 1.
    auto failuresUntilSuccess = [&] {
        int failures = 0;
        while (failures < 3 && !now(db.exec("SELECT 1")).ok()) ++failures;
        return failures;
    };

    // Killed while idle in the pool.
    std::int64_t first = connectionId(db);
    ASSERT_TRUE(now(admin.execute("KILL CONNECTION ?", first)));
    EXPECT_LE(failuresUntilSuccess(), 1);
    std::int64_t second = connectionId(db);
    // A new connection id shows that the pool replaced the killed connection.
    EXPECT_NE(second, first);

    // Closed by the server's idle timeout.
    ASSERT_TRUE(now(db.execText("SET SESSION wait_timeout = 1")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_LE(failuresUntilSuccess(), 1);
    EXPECT_NE(connectionId(db), second);

    // Killed inside a transaction: the transaction fails, the pool recovers.
    {
        Tx tx = now(db.begin());
        ASSERT_TRUE(tx.ok());
        std::int64_t id = now(tx.exec("SELECT CONNECTION_ID()")).rows.at(0).i64(0);
        ASSERT_TRUE(now(admin.execute("KILL CONNECTION ?", id)));
        // The pause gives the server time to close the socket before the next statement.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(now(tx.exec("SELECT 1")).ok());
        EXPECT_NE(now(tx.commit()), "");
        // The failure happened on a statement, so no COMMIT was ever sent.
        EXPECT_FALSE(tx.commitUnknown());  // lost before the COMMIT was sent
    }
    // The failed Tx did not return a broken connection to the pool, so the next statement succeeds
    // at once.
    EXPECT_EQ(failuresUntilSuccess(), 0);

    // Lost with the COMMIT under way: the client cannot tell whether it was committed, and the
    // unit is not run again (that could do its work twice).
    {
        Tx tx = now(db.begin());
        ASSERT_TRUE(tx.ok());
        std::int64_t id = now(tx.exec("SELECT CONNECTION_ID()")).rows.at(0).i64(0);
        ASSERT_TRUE(now(admin.execute("KILL CONNECTION ?", id)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Here no statement runs after the kill, so the COMMIT is the first thing to meet the
        // closed connection.
        EXPECT_NE(now(tx.commit()), "");
        EXPECT_TRUE(tx.commitUnknown());
        EXPECT_FALSE(tx.retryable());
    }
    EXPECT_EQ(failuresUntilSuccess(), 0);
}

TEST_F(SqlTest, IdleConnectionsArePingedBeforeUse) {
    Settings s = settings(1);
    // With no idle grace, a connection is pinged before every reuse. The killed connection is
    // therefore found and replaced before the SELECT, and the SELECT does not fail.
    s.pingAfterIdle = std::chrono::seconds(0);
    Database db(s);
    Database admin(settings(1));
    std::int64_t first = connectionId(db);
    ASSERT_TRUE(now(admin.execute("KILL CONNECTION ?", first)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Result r = now(db.exec("SELECT CONNECTION_ID()"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_NE(r.rows.at(0).i64(0), first);
    EXPECT_EQ(now(db.ping()), "");
}

TEST_F(SqlTest, ABusyPoolFailsInsteadOfHanging) {
    Settings s = settings(1);
    // The pool holds one connection, and the connect timeout is 1 s.
    s.connectTimeoutSeconds = 1;
    Database db(s);
    {
        Tx tx = now(db.begin());  // holds the only connection
        ASSERT_TRUE(tx.ok());
        auto start = std::chrono::steady_clock::now();
        // No connection is free, so exec fails with "sql: no free connection". The test expects
        // this within 5 s instead of waiting for the Tx to end.
        Result r = now(db.exec("SELECT 1"));
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.error.starts_with("sql: no free connection")) << r.error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // The held Tx still works. When its scope ends, its connection goes back to the pool.
        EXPECT_TRUE(now(tx.exec("SELECT 1")).ok());
    }
    EXPECT_TRUE(now(db.exec("SELECT 1")).ok());
}

TEST_F(SqlTest, ServesManyThreadsFromASmallPool) {
    // 32 threads of 100 rounds each share 8 connections.
    constexpr int kThreads = 32, kRounds = 100;
    constexpr std::size_t kPool = 8;
    Database db(settings(kPool));
    Database admin(settings(1));
    ASSERT_TRUE(
        now(db.execText("CREATE TABLE busy (id INT AUTO_INCREMENT PRIMARY KEY, t INT, n INT, note VARCHAR(50))")));

    std::atomic<int> errors{0};
    std::atomic<std::int64_t> mostConnections{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                bool ok;
                // Rounds 0, 10, …, 90 insert through an explicit Tx. The other rounds insert with
                // autocommit and then check the thread's own rows.
                if (i % 10 == 0) {
                    Tx tx = now(db.begin());
                    ok = tx.ok() &&
                         now(tx.execute("INSERT INTO busy (t, n, note) VALUES (?, ?, ?)", t, i, "ทดสอบ")).ok() &&
                         now(tx.commit()).empty();
                } else {
                    Result ins = now(db.execute("INSERT INTO busy (t, n, note) VALUES (?, ?, ?)", t, i, "ทดสอบ"));
                    Result sel = now(db.execute("SELECT COUNT(*), MAX(n) FROM busy WHERE t = ?", t));
                    // After round i, thread t has i + 1 rows, and their largest n is i. Rows
                    // committed by this thread's earlier Tx rounds must already be visible.
                    ok = ins.ok() && ins.insertId > 0 && sel.ok() && sel.rows.at(0).i64(0) == i + 1 &&
                         sel.rows[0].i64(1) == i;
                }
                if (!ok) ++errors;
            }
            // Once the thread is done, this counts the server's connections that use the test
            // database. admin's own connection uses it too.
            Result pl =
                now(admin.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?", dbName()));
            std::int64_t seen = pl.rows.at(0).i64(0), prev = mostConnections;
            // This raises mostConnections to the highest count seen. On failure,
            // compare_exchange_weak reloads prev, and the loop ends once prev is no lower than
            // seen.
            while (seen > prev && !mostConnections.compare_exchange_weak(prev, seen)) {
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors, 0);
    // 32 × 100 = 3200 rows in total.
    EXPECT_EQ(now(db.exec("SELECT COUNT(*) FROM busy")).rows.at(0).i64(0), kThreads * kRounds);
    EXPECT_LE(mostConnections, std::int64_t(kPool + 1));  // the pool and the observer
}

}  // namespace
}  // namespace pawlert::sql
