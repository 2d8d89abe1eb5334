// The database goes away while requests run: the service answers them with its 500
// replies, stays up, and serves again soon after the database is back.
//
// The database server is restarted mid-test, so this test runs its own MariaDB (on a free
// port, in a temporary data directory) instead of the shared one the other tests use.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace apitest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

const std::string kHospitalsFailure = "โหลดข้อมูลโรงพยาบาลไม่ได้: ";

class DatabaseRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testDbServer()) GTEST_SKIP() << "PAWLERT_TEST_DB_PORT is not set; no database server for API tests";
        char dir[] = "/tmp/pawlert-fault-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        own_.port = static_cast<unsigned>(freePort());
        started_ = true;  // stopped in TearDown however far the start got
        ASSERT_EQ(mariadb("start").exitStatus, 0) << "the test's own database server did not start";
        db_ = std::make_unique<TestDatabase>(own_);
        ASSERT_FALSE(HasFailure());
        server_ = std::make_unique<ServerProcess>(*db_);
        ASSERT_TRUE(server_->ready()) << server_->stderrText();
    }
    void TearDown() override {
        server_.reset();
        db_.reset();
        if (started_) mariadb("stop");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // scripts/mariadb.sh start|stop on this test's data directory and port.
    CommandResult mariadb(const std::string& command) {
        std::vector<std::string> argv = {"/bin/bash", std::string(PAWLERT_SOURCE_DIR) + "/scripts/mariadb.sh", command,
                                         dir_ + "/mariadb"};
        if (command == "start") argv.push_back(std::to_string(own_.port));
        auto r = runCommand(argv, {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}}, "",
                            std::chrono::seconds(120));
        EXPECT_EQ(r.exitStatus, 0) << "mariadb.sh " << command << ": " << r.err;
        return r;
    }

    std::string dir_;
    DbServer own_;
    bool started_ = false;
    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<ServerProcess> server_;
};

struct Sample {
    Clock::time_point start;
    milliseconds took;
    long status;
    std::string body;
};

TEST_F(DatabaseRestartTest, OutageGivesFailureRepliesAndServiceComesBack) {
    db_->exec("INSERT INTO hospitals (name, address, phone, latitude, longitude) VALUES (?, ?, ?, ?, ?)",
              {"โรงพยาบาลสัตว์", "กรุงเทพฯ", "021234567", 13.75, 100.5});
    Http http(*server_);
    auto before = http.get("/api/hospitals");
    ASSERT_EQ(before.status, 200) << before.body;

    // Requests keep coming from another client all through the restart.
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<Sample> samples;
    std::thread load([&] {
        Http client(*server_);
        while (!done) {
            auto start = Clock::now();
            auto r = client.get("/api/hospitals");
            std::lock_guard lock(mu);
            samples.push_back({start, duration_cast<milliseconds>(Clock::now() - start), r.status, r.body});
        }
    });

    mariadb("stop");
    auto during = http.get("/api/hospitals");
    EXPECT_EQ(during.status, 500) << during.body;
    EXPECT_TRUE(during.body.starts_with(kHospitalsFailure)) << during.body;

    mariadb("start");
    const auto back = Clock::now();
    Response after;
    Clock::time_point served;
    do {
        after = http.get("/api/hospitals");
        served = Clock::now();
    } while (after.status != 200 && served - back < std::chrono::seconds(5));
    // A little more load on the recovered service, then stop.
    std::this_thread::sleep_for(milliseconds(200));
    done = true;
    load.join();

    const auto recovery = duration_cast<milliseconds>(served - back);
    RecordProperty("recovery_ms", static_cast<int>(recovery.count()));
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_LT(recovery, std::chrono::seconds(2)) << "served again " << recovery.count() << " ms after the restart";
    EXPECT_EQ(after.body, before.body);

    // Every request got an answer, quickly: the service's success or its failure reply.
    std::size_t failures = 0;
    for (const Sample& s : samples) {
        EXPECT_LT(s.took, std::chrono::seconds(3)) << "a request waited " << s.took.count() << " ms";
        if (s.status == 500) {
            ++failures;
            EXPECT_TRUE(s.body.starts_with(kHospitalsFailure)) << s.body;
        } else {
            EXPECT_EQ(s.status, 200) << s.body;
        }
        // Well after the database is back, requests succeed.
        if (s.start > back + std::chrono::seconds(2)) {
            EXPECT_EQ(s.status, 200) << s.body;
        }
    }
    EXPECT_GT(failures, 0u) << "no request ran into the outage";
    EXPECT_FALSE(server_->waitExit(milliseconds(0)).has_value()) << server_->stderrText();
}

}  // namespace
}  // namespace apitest
