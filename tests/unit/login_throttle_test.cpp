// The client address that failed logins are counted under (the counting itself is tested
// against a database in tests/api/rate_limit_test.cpp).
#include "store/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pawlert::store {
namespace {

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
