#pragma once
// Login throttling: failed logins are counted per account and per client address within a
// window; past a limit, further attempts are refused before any password is verified.
// The counts live in this process (one process serves) in tables of bounded size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/store.hpp"

namespace pawlert::store {

struct LoginThrottleOptions {
    long maxFailuresPerAccount = 10;
    long maxFailuresPerAddress = 100;
    std::chrono::seconds window{900};
    // Counters kept at most, in each of the two tables; past this the oldest are dropped.
    std::size_t maxEntries = 100000;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(LoginThrottleOptions options);

    // An attempt admitted by begin(). It counts as a failure from the start, so attempts
    // that run at the same time cannot pass the limit together; succeeded() takes it back.
    struct Attempt {
        std::string account;
        std::string address;
        Clock::time_point addressWindow;
    };
    // Admits an attempt for the account key and client address, or returns nothing and sets
    // retryAfter to the whole seconds until one is admitted again.
    std::optional<Attempt> begin(std::string_view accountKey, std::string_view address, long& retryAfter);
    // The attempt's password was right: the account's count starts again, and the attempt
    // no longer counts against the address.
    void succeeded(const Attempt& attempt);

private:
    struct Counter {
        std::string key;
        long failures = 0;
        Clock::time_point start;  // the window's beginning: the first failure counted in it
    };
    // Counters by key, in order of their windows' beginnings (oldest first).
    struct Table {
        using Index = std::unordered_map<std::string, std::list<Counter>::iterator>;
        std::list<Counter> order;
        Index byKey;
    };

    // The counter of key within its window, or nullptr; an expired one is dropped.
    Counter* find(Table& t, const std::string& key, Clock::time_point now);
    Counter& add(Table& t, const std::string& key, Clock::time_point now);
    static void remove(Table& t, Table::Index::iterator it);
    // Seconds until the counter's window ends, at least 1.
    long secondsLeft(const Counter& c, Clock::time_point now) const;

    LoginThrottleOptions options_;
    std::mutex mu_;
    Table accounts_;
    Table addresses_;
};

// The key a login name is counted under: its weight in the collation of the users table,
// so every spelling the login query treats as the same name (letter case, accents,
// trailing spaces) counts as one. The name itself when the database cannot be asked.
std::string loginAccountKey(Store& store, std::string_view name);

// The client's address without its port ("192.0.2.7:5012" -> "192.0.2.7",
// "[2001:db8::1]:443" -> "2001:db8::1").
std::string_view clientAddress(std::string_view remoteAddr);

}  // namespace pawlert::store
