#include "store/login_throttle.hpp"

#include <sodium.h>

#include <algorithm>

#include "store/tables.hpp"

namespace pawlert::store {
namespace {

// Trailing spaces do not count in the collation's comparisons, but do in its weights.
constexpr std::string_view kAccountKey =
    "SELECT HEX(WEIGHT_STRING(CONVERT(RTRIM(?) USING utf8mb4) COLLATE utf8mb4_unicode_ci)) AS name_key";
static_assert(kAccountKey.find(kCollation) != std::string_view::npos, "the users table's collation");

// Keys are kept as digests, so a counter's size does not depend on what was sent.
std::string digestOf(std::string_view text) {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleOptions options) : options_(options) {}

LoginThrottle::Counter* LoginThrottle::find(Table& t, const std::string& key, Clock::time_point now) {
    auto it = t.byKey.find(key);
    if (it == t.byKey.end()) return nullptr;
    if (now - it->second->start < options_.window) return &*it->second;
    remove(t, it);
    return nullptr;
}

void LoginThrottle::remove(Table& t, Table::Index::iterator it) {
    t.order.erase(it->second);
    t.byKey.erase(it);
}

LoginThrottle::Counter& LoginThrottle::add(Table& t, const std::string& key, Clock::time_point now) {
    // Windows that have ended are at the front; when the table is full, the oldest window
    // goes even if it has not ended.
    while (!t.order.empty() &&
           (now - t.order.front().start >= options_.window || t.order.size() >= options_.maxEntries)) {
        t.byKey.erase(t.order.front().key);
        t.order.pop_front();
    }
    t.order.push_back({key, 0, now});
    t.byKey[key] = std::prev(t.order.end());
    return t.order.back();
}

long LoginThrottle::secondsLeft(const Counter& c, Clock::time_point now) const {
    auto left = std::chrono::ceil<std::chrono::seconds>(c.start + options_.window - now);
    return std::max(1L, static_cast<long>(left.count()));
}

std::optional<LoginThrottle::Attempt> LoginThrottle::begin(std::string_view accountKey, std::string_view address,
                                                           long& retryAfter) {
    Attempt attempt{digestOf(accountKey), digestOf(address), {}};
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    Counter* account = find(accounts_, attempt.account, now);
    Counter* from = find(addresses_, attempt.address, now);
    retryAfter = 0;
    if (account && account->failures >= options_.maxFailuresPerAccount) retryAfter = secondsLeft(*account, now);
    if (from && from->failures >= options_.maxFailuresPerAddress)
        retryAfter = std::max(retryAfter, secondsLeft(*from, now));
    if (retryAfter > 0) return std::nullopt;

    if (!account) account = &add(accounts_, attempt.account, now);
    if (!from) from = &add(addresses_, attempt.address, now);
    ++account->failures;
    ++from->failures;
    attempt.addressWindow = from->start;
    return attempt;
}

void LoginThrottle::succeeded(const Attempt& attempt) {
    std::lock_guard lock(mu_);
    if (auto it = accounts_.byKey.find(attempt.account); it != accounts_.byKey.end()) remove(accounts_, it);
    // Only the window the attempt was counted in gives it back.
    if (auto it = addresses_.byKey.find(attempt.address);
        it != addresses_.byKey.end() && it->second->start == attempt.addressWindow && it->second->failures > 0)
        --it->second->failures;
}

std::string loginAccountKey(Store& store, std::string_view name) {
    sql::Result res = store.execute(kAccountKey, name);
    if (res && res.first() && !res.first()->isNull("name_key")) return res.first()->str("name_key");
    return "name:" + std::string(name);  // never a weight's hexadecimal text
}

std::string_view clientAddress(std::string_view remoteAddr) {
    if (remoteAddr.starts_with('[')) {
        std::size_t close = remoteAddr.find(']');
        return close == std::string_view::npos ? remoteAddr.substr(1) : remoteAddr.substr(1, close - 1);
    }
    std::size_t colon = remoteAddr.rfind(':');
    // More than one colon and no brackets: an IPv6 address without a port.
    if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return remoteAddr;
    return remoteAddr.substr(0, colon);
}

}  // namespace pawlert::store
