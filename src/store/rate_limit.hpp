#pragma once
// Attempts counted per key within a window, in the table attempt_counts, so every process
// on one database enforces the same limits. A window begins with the first attempt counted
// in it and lasts a fixed time; then the count starts again. Logins and password resets
// count their attempts here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics.hpp"
#include "core/task.hpp"
#include "store/store.hpp"

namespace pawlert::store {

// At most `max` attempts under `key` within `window`. The scope names what is counted
// ("login-account", "reset-guess", ...), so equal keys of two scopes are two counters.
struct Limit {
    std::string_view scope;
    std::string key;
    long max = 1;
    std::chrono::seconds window{60};
};

struct Admission {
    bool admitted = false;
    // Refused: whole seconds (at least 1) until every spent limit's window has ended.
    long retryAfter = 0;
    // Admitted: each limit's window, in the order given (for giveBack).
    std::vector<std::string> windows;
    // A database failure; nothing was counted.
    std::string error;
    bool ok() const { return error.empty(); }
};

// The weight of a name in the collation of the service's tables, in hex: every spelling
// that the collation compares as equal (letter case, accents, trailing spaces) gives the
// same key. Statements that key counters by a name select it with this expression.
inline constexpr std::string_view kNameKeyExpr =
    "HEX(WEIGHT_STRING(CONVERT(RTRIM(?) USING utf8mb4) COLLATE utf8mb4_unicode_ci))";

class RateLimiter {
public:
    // Refusals are counted by scope in `metrics`, when given.
    explicit RateLimiter(Store& store, metrics::Registry* metrics = nullptr,
                         std::chrono::seconds sweepEvery = std::chrono::seconds(60));

    // Counts one attempt against every limit, or, when any of them is already spent,
    // against none. Attempts that arrive together are counted one after another, so they
    // cannot pass a limit together.
    core::Task<Admission> admit(std::span<const Limit> limits);
    // Drops a counter (its attempts no longer count). Completes with "" or the error text.
    core::Task<std::string> forget(std::string_view scope, std::string_view key);
    // Takes one admitted attempt back, if its window (from Admission::windows) is still the
    // counter's current one. Completes with "" or the error text.
    core::Task<std::string> giveBack(std::string_view scope, std::string_view key, std::string_view window);

private:
    // Deletes counters whose windows have ended, at most once per sweepEvery in this process.
    core::Task<void> sweep();

    Store& store_;
    metrics::Family<metrics::Counter>* refusals_;  // none: not counted
    std::chrono::seconds sweepEvery_;
    std::atomic<std::int64_t> nextSweep_{0};  // steady-clock ticks
};

}  // namespace pawlert::store
