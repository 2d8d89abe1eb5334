// Attempts counted per key within a window, in the database (the mechanism behind the login
// throttle and the password-reset limits), against a real MariaDB.
#include "store/rate_limit.hpp"

#include <array>
#include <latch>
#include <thread>

#include "harness.hpp"

namespace apitest {
namespace {

using pawlert::store::Admission;
using pawlert::store::Limit;
using pawlert::store::RateLimiter;
using std::chrono::seconds;

// A process's own connections to the test database and its limiter.
struct Process {
    explicit Process(pawlert::sql::Settings settings)
        : db(std::make_unique<pawlert::sql::Database>(std::move(settings))),
          store(std::make_unique<pawlert::store::Store>(*db)),
          limiter(std::make_unique<RateLimiter>(*store)) {}
    std::unique_ptr<pawlert::sql::Database> db;
    std::unique_ptr<pawlert::store::Store> store;
    std::unique_ptr<RateLimiter> limiter;
};

class RateLimitTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        database().ensureServiceTables();
        limiter = std::make_unique<RateLimiter>(database().store());
    }
    // Another process on the test database, with a pool as large as the service's.
    Process otherProcess() {
        pawlert::sql::Settings settings = database().db().settings();
        settings.poolSize = 16;
        return Process(settings);
    }
    Admission admit(const std::vector<Limit>& limits, RateLimiter* by = nullptr) {
        Admission a = now((by ? by : limiter.get())->admit(limits));
        EXPECT_TRUE(a.ok()) << a.error;
        return a;
    }
    std::string attempts(const std::string& scope) {
        return database().scalar("SELECT attempts FROM attempt_counts WHERE scope = ?", {scope});
    }
    std::unique_ptr<RateLimiter> limiter;
};

// Requests of two processes that arrive together: a transaction of the test holds the
// counter's row until every one of them waits to count, so they truly overlap; exactly as
// many as the limit leaves are admitted, the others learn how long to wait.
TEST_F(RateLimitTest, AttemptsArrivingTogetherCannotPassALimitTogether) {
    constexpr int kRequests = 10;
    const Limit limit{"test", "kai", 4, seconds(600)};
    Process first = otherProcess(), second = otherProcess();
    ASSERT_TRUE(admit({limit}).admitted);

    pawlert::sql::Tx hold = now(database().db().begin());
    ASSERT_TRUE(hold.ok()) << hold.error();
    ASSERT_TRUE(now(hold.execute("SELECT attempts FROM attempt_counts FOR UPDATE")).ok());
    std::vector<Admission> outcomes(kRequests);
    std::latch start(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            outcomes[i] = now((i % 2 ? first : second).limiter->admit(std::array{limit}));
        });
    auto waiting = [&] {
        return database().scalar(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE db = DATABASE() AND state = 'Update'"
            " AND info LIKE 'INSERT INTO attempt_counts%'");
    };
    for (int tries = 0; tries < 200 && waiting() != std::to_string(kRequests); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waiting(), std::to_string(kRequests));
    EXPECT_EQ(now(hold.commit()), "");
    for (auto& t : threads) t.join();

    int admitted = 0;
    for (const Admission& a : outcomes) {
        EXPECT_TRUE(a.ok()) << a.error;
        if (a.admitted) {
            ++admitted;
        } else {
            EXPECT_GE(a.retryAfter, 540);
            EXPECT_LE(a.retryAfter, 600);
        }
    }
    EXPECT_EQ(admitted, 3);
    EXPECT_EQ(attempts("test"), "4");
}

// An attempt refused by one limit counts against none: the account is spent, so the
// address keeps its budget.
TEST_F(RateLimitTest, ARefusedAttemptCountsNowhere) {
    const Limit account{"test-account", "kai", 1, seconds(60)};
    const Limit address{"test-address", "192.0.2.1", 3, seconds(60)};
    ASSERT_TRUE(admit({account, address}).admitted);
    Admission refused = admit({account, address});
    EXPECT_FALSE(refused.admitted);
    EXPECT_GE(refused.retryAfter, 58);
    EXPECT_LE(refused.retryAfter, 60);
    EXPECT_EQ(attempts("test-address"), "1");

    // The same key under another scope is another counter.
    EXPECT_TRUE(admit({{"test-other", "kai", 1, seconds(60)}}).admitted);
    EXPECT_TRUE(admit({address}).admitted);
    EXPECT_TRUE(admit({address}).admitted);
    EXPECT_FALSE(admit({address}).admitted);
}

// A window ends a fixed time after its first attempt; then the count starts again, and
// counters of ended windows are deleted as attempts come in, so the table does not grow.
TEST_F(RateLimitTest, WindowsEndAndEndedCountersAreDeleted) {
    RateLimiter sweeping(database().store(), nullptr, seconds(0));
    const Limit kai{"test", "kai", 1, seconds(1)};
    const Limit nok{"test", "nok", 1, seconds(1)};
    ASSERT_TRUE(admit({kai}, &sweeping).admitted);
    ASSERT_TRUE(admit({nok}, &sweeping).admitted);
    Admission refused = admit({kai}, &sweeping);
    EXPECT_FALSE(refused.admitted);
    EXPECT_EQ(refused.retryAfter, 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(admit({kai}, &sweeping).admitted);
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM attempt_counts"), "1") << "nok's ended window is kept";
    EXPECT_EQ(attempts("test"), "1");
}

// forget() drops a count; giveBack() returns one attempt, but only to the window it was
// counted in.
TEST_F(RateLimitTest, ForgetAndGiveBack) {
    const Limit limit{"test", "kai", 2, seconds(60)};
    Admission first = admit({limit});
    ASSERT_TRUE(first.admitted);
    ASSERT_EQ(first.windows.size(), 1u);
    ASSERT_TRUE(admit({limit}).admitted);
    ASSERT_FALSE(admit({limit}).admitted);
    EXPECT_EQ(now(limiter->giveBack("test", "kai", first.windows[0])), "");
    EXPECT_TRUE(admit({limit}).admitted);
    EXPECT_FALSE(admit({limit}).admitted);
    EXPECT_EQ(now(limiter->forget("test", "kai")), "");
    EXPECT_TRUE(admit({limit}).admitted);

    const Limit brief{"test-brief", "kai", 5, seconds(1)};
    Admission old = admit({brief});
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(admit({brief}).admitted);  // a new window
    EXPECT_EQ(now(limiter->giveBack("test-brief", "kai", old.windows.at(0))), "");
    EXPECT_EQ(attempts("test-brief"), "1");
}

}  // namespace
}  // namespace apitest
