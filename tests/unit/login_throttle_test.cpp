// Counting failed logins per account and per client address, in memory of bounded size.
#include "store/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pawlert::store {
namespace {

using Attempt = std::optional<LoginThrottle::Attempt>;

Attempt begin(LoginThrottle& t, const std::string& account, const std::string& address) {
    long retryAfter = -1;
    Attempt a = t.begin(account, address, retryAfter);
    EXPECT_EQ(retryAfter == 0, a.has_value()) << "retry after " << retryAfter;
    return a;
}

// An attempt counts from the moment it is admitted, so attempts that run at the same time
// cannot pass the limit together.
TEST(LoginThrottle, AttemptsInProgressCountAgainstTheLimit) {
    LoginThrottle t({.maxFailuresPerAccount = 3, .maxFailuresPerAddress = 100, .window = std::chrono::seconds(60)});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(begin(t, "kai", "192.0.2.1"));
    long retryAfter = 0;
    EXPECT_FALSE(t.begin("kai", "192.0.2.9", retryAfter));
    EXPECT_GE(retryAfter, 59);
    EXPECT_LE(retryAfter, 60);
    EXPECT_TRUE(begin(t, "nok", "192.0.2.1"));
}

TEST(LoginThrottle, ASuccessClearsTheAccountAndGivesItsAttemptBackToTheAddress) {
    LoginThrottle t({.maxFailuresPerAccount = 2, .maxFailuresPerAddress = 3, .window = std::chrono::seconds(60)});
    ASSERT_TRUE(begin(t, "kai", "192.0.2.1"));
    Attempt ok = begin(t, "kai", "192.0.2.1");
    ASSERT_TRUE(ok);
    t.succeeded(*ok);
    // kai starts again; the address holds one failure.
    ASSERT_TRUE(begin(t, "kai", "192.0.2.1"));
    ASSERT_TRUE(begin(t, "kai", "192.0.2.1"));
    EXPECT_FALSE(begin(t, "kai", "192.0.2.2"));  // the account's limit
    EXPECT_FALSE(begin(t, "nok", "192.0.2.1"));  // the address's limit: three failures
    EXPECT_TRUE(begin(t, "nok", "192.0.2.2"));
}

// A flood of distinct names or addresses keeps at most maxEntries counters in each table:
// the oldest are dropped first.
TEST(LoginThrottle, KeepsABoundedNumberOfCounters) {
    LoginThrottle t(
        {.maxFailuresPerAccount = 1, .maxFailuresPerAddress = 1, .window = std::chrono::seconds(60), .maxEntries = 3});
    ASSERT_TRUE(begin(t, "kai", "192.0.2.1"));
    EXPECT_FALSE(begin(t, "kai", "192.0.2.2"));
    EXPECT_FALSE(begin(t, "nok", "192.0.2.1"));
    for (const char* name : {"a", "b"}) ASSERT_TRUE(begin(t, name, std::string("198.51.100.") + name));
    EXPECT_FALSE(begin(t, "kai", "192.0.2.3")) << "the oldest counter went before the table was full";
    ASSERT_TRUE(begin(t, "c", "198.51.100.c"));
    EXPECT_TRUE(begin(t, "kai", "192.0.2.1")) << "the oldest counters are dropped for new ones";
}

TEST(LoginThrottle, ClientAddressWithoutPort) {
    struct Case {
        std::string_view remote, address;
    };
    const Case cases[] = {
        {"192.0.2.7:5012", "192.0.2.7"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"192.0.2.7", "192.0.2.7"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clientAddress(c.remote), c.address) << c.remote;
}

}  // namespace
}  // namespace pawlert::store
