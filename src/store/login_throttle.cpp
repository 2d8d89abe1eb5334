/*
 * Throttles logins through the shared RateLimiter. begin checks two limits at once, one for the
 * account key and one for the client address, over the same window. An admitted attempt keeps both
 * keys and the address window, so that succeeded can clear the account's count and return this
 * attempt's address slot.
 */
#include "store/login_throttle.hpp"

#include <array>

#include <fmt/format.h>

namespace pawlert::store {
namespace {

constexpr std::string_view kAccountScope = "login-account";
constexpr std::string_view kAddressScope = "login-address";

}  // namespace

LoginThrottle::LoginThrottle(RateLimiter& limiter, LoginThrottleOptions options)
    : limiter_(limiter), options_(options) {}

core::Task<LoginThrottle::Outcome> LoginThrottle::begin(std::string_view accountKey, std::string_view address) {
    const std::array limits = {
        Limit{kAccountScope, std::string(accountKey), options_.maxFailuresPerAccount, options_.window},
        Limit{kAddressScope, std::string(address), options_.maxFailuresPerAddress, options_.window},
    };
    Admission a = co_await limiter_.admit(limits);
    if (!a.ok()) co_return Outcome{.error = a.error};
    if (!a.admitted) co_return Outcome{.retryAfter = a.retryAfter};
    // The window kept is the admission's second one, the one that matches the address limit.
    co_return Outcome{.attempt = Attempt{limits[0].key, limits[1].key, a.windows[1]}};
}

core::Task<void> LoginThrottle::succeeded(const Attempt& attempt) {
    // Failures to clean up only leave the counts higher than they need be.
    co_await limiter_.forget(kAccountScope, attempt.account);
    // The account's count is wiped, but the address only gets back this one attempt, so its other
    // failures still count.
    co_await limiter_.giveBack(kAddressScope, attempt.address, attempt.addressWindow);
}

std::string loginAccountKey(std::optional<std::int64_t> userId, std::string_view nameWeight) {
    if (userId) return fmt::format("account:{}", *userId);
    return "name:" + std::string(nameWeight);
}

std::string_view clientAddress(std::string_view remoteAddr) {
    if (remoteAddr.starts_with('[')) {
        std::size_t close = remoteAddr.find(']');
        // "[2001:db8::1]:443" has close at 12, giving substr(1, 11) = "2001:db8::1". With no ']',
        // only the '[' is dropped.
        return close == std::string_view::npos ? remoteAddr.substr(1) : remoteAddr.substr(1, close - 1);
    }
    std::size_t colon = remoteAddr.rfind(':');
    // More than one colon and no brackets: an IPv6 address without a port.
    if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return remoteAddr;
    return remoteAddr.substr(0, colon);
}

}  // namespace pawlert::store
