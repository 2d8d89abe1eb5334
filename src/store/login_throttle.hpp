#pragma once
// Login throttling: failed logins are counted per account and per client address within a
// window; past a limit, further attempts are refused before any password is verified. The
// counts live in the database (RateLimiter), so every process enforces the same limits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "store/rate_limit.hpp"

namespace pawlert::store {

struct LoginThrottleOptions {
    long maxFailuresPerAccount = 10;
    long maxFailuresPerAddress = 100;
    std::chrono::seconds window{900};
};

class LoginThrottle {
public:
    LoginThrottle(RateLimiter& limiter, LoginThrottleOptions options);

    // An attempt admitted by begin(). It counts as a failure from the start, so attempts
    // that run at the same time cannot pass the limit together; succeeded() takes it back.
    struct Attempt {
        std::string account;
        std::string address;
        std::string addressWindow;
    };
    struct Outcome {
        std::optional<Attempt> attempt{};  // admitted
        long retryAfter = 0;               // refused: whole seconds until one is admitted again
        std::string error{};               // the database failed: neither admitted nor refused
    };
    // Admits an attempt for the account key (see loginAccountKey) and client address.
    core::Task<Outcome> begin(std::string_view accountKey, std::string_view address);
    // The attempt's password was right: the account's count starts again, and the attempt
    // no longer counts against the address.
    core::Task<void> succeeded(const Attempt& attempt);

private:
    RateLimiter& limiter_;
    LoginThrottleOptions options_;
};

// The key a login is counted under: the account when the login name found one, so its user
// name and its e-mail address share one count; otherwise the name's weight (kNameKeyExpr),
// so every spelling the login query treats as the same name counts as one.
std::string loginAccountKey(std::optional<std::int64_t> userId, std::string_view nameWeight);

// The client's address without its port ("192.0.2.7:5012" -> "192.0.2.7",
// "[2001:db8::1]:443" -> "2001:db8::1").
std::string_view clientAddress(std::string_view remoteAddr);

}  // namespace pawlert::store
