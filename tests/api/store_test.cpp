// The service's own tables: created at start-up in one collation, converted once when an
// older installation made them in another, and made again when one disappears.
#include <algorithm>

#include "harness.hpp"

namespace apitest {
namespace {

class StoreTest : public ApiTest {
protected:
    std::string collation(const std::string& table) {
        return database().scalar(
            "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
            {table});
    }
};

const char* const kServiceTables[] = {"notifications", "system_settings",   "password_reset_otps",
                                      "case_tracking", "volunteer_reviews", "shared_cases",
                                      "sos_calls",     "session_tokens",    "case_code_days"};

TEST_F(StoreTest, StartUpCreatesEveryTableInTheSchemaCollation) {
    ASSERT_TRUE(startServer().ready());
    for (const char* table : kServiceTables) EXPECT_EQ(collation(table), "utf8mb4_unicode_ci") << table;
    // Text of a service table compares with text of an installation table without a collation error.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM case_tracking ct JOIN case_assignments ca"
                                " ON ca.status = COALESCE(ct.status, ca.status)"),
              "0");
}

TEST_F(StoreTest, TablesOfAnotherCollationAreConvertedOnceWithALogLine) {
    database().ensureServiceTables();
    // An installation whose tables took the database's general collation.
    for (const char* table : {"case_tracking", "notifications"})
        database().exec(std::string("ALTER TABLE ") + table +
                        " CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    database().exec("INSERT INTO case_tracking (report_id, report_type, status) VALUES (1, 'emergency', 'สถานะ')");

    ServerProcess& first = startServer();
    ASSERT_TRUE(first.ready());
    auto log = parseLog(first.stderrText()).messages;
    for (const char* table : {"case_tracking", "notifications"}) {
        std::string line = std::string("table ") + table + " converted from utf8mb4_general_ci to utf8mb4_unicode_ci";
        EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << first.stderrText();
        EXPECT_EQ(collation(table), "utf8mb4_unicode_ci");
    }
    EXPECT_EQ(database().scalar("SELECT status FROM case_tracking"), "สถานะ");

    // The next start finds nothing to convert.
    ServerProcess& second = startServer();
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.stderrText().find("converted from"), std::string::npos) << second.stderrText();
}

TEST_F(StoreTest, ATableDroppedWhileRunningIsMadeAgain) {
    ASSERT_TRUE(startServer().ready());
    database().exec("DROP TABLE sos_calls");
    Account caller = registerAndLogin(http(), {.username = "caller"});
    auto r = http().json("POST", "/api/sos",
                         "{\"user_id\":" + std::to_string(caller.userId) + R"(,"latitude":13.75,"longitude":100.5})",
                         caller.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM sos_calls"), "1");
    EXPECT_EQ(collation("sos_calls"), "utf8mb4_unicode_ci");
}

// A unit of work that meets a dropped table runs again once the tables are made again; one
// that committed despite the missing table (a part it may do without) does not run again.
TEST_F(StoreTest, AUnitThatMetADroppedTableRunsAgainUnlessItCommitted) {
    pawlert::store::Store& store = database().store();
    database().ensureServiceTables();
    struct Case {
        std::string name;
        bool commitAnyway;
        int runs;
        std::string rows;  // of the dropped table afterwards
    } cases[] = {
        {"rolled back", false, 2, "1"},
        {"committed", true, 1, "no table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database().exec("DROP TABLE sos_calls");
        int runs = 0;
        std::string error = now(store.transact([&](pawlert::sql::Tx& tx) -> pawlert::core::Task<std::string> {
            ++runs;
            pawlert::sql::Result r = co_await tx.execute(
                "INSERT INTO sos_calls (user_id, gps_lat, gps_lng) VALUES (?, ?, ?)", 1, 13.75, 100.5);
            if (!r && !c.commitAnyway) co_return r.error;
            std::string committed = co_await tx.commit();
            co_return committed;
        }));
        EXPECT_EQ(error, "");
        EXPECT_EQ(runs, c.runs);
        bool exists = collation("sos_calls") != "<no row>";
        EXPECT_EQ(exists ? database().scalar("SELECT COUNT(*) FROM sos_calls") : "no table", c.rows);
    }
}

}  // namespace
}  // namespace apitest
