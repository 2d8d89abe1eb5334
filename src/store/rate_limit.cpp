#include "store/rate_limit.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include "store/tables.hpp"

namespace pawlert::store {
namespace {

static_assert(kNameKeyExpr.find(kCollation) != std::string_view::npos, "the service tables' collation");

// One more attempt: a counter whose window has ended starts a new window with this attempt.
// (Assignments run left to right: the second still sees the old window_end.)
constexpr std::string_view kCount =
    "INSERT INTO attempt_counts (scope, key_digest, attempts, window_end)"
    " VALUES (?, ?, 1, UTC_TIMESTAMP(6) + INTERVAL ? SECOND)"
    " ON DUPLICATE KEY UPDATE"
    " attempts = IF(window_end <= UTC_TIMESTAMP(6), 1, attempts + 1),"
    " window_end = IF(window_end <= UTC_TIMESTAMP(6), UTC_TIMESTAMP(6) + INTERVAL ? SECOND, window_end)";
constexpr std::string_view kRead =
    "SELECT attempts, CAST(window_end AS CHAR) AS window_id,"
    " TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), window_end) AS left_us"
    " FROM attempt_counts WHERE scope = ? AND key_digest = ?";
struct CounterRow {
    std::int64_t attempts = 0;
    std::string window_id;
    std::int64_t left_us = 0;
    static constexpr auto columns = std::tuple{
        col("attempts", &CounterRow::attempts),
        col("window_id", &CounterRow::window_id),
        col("left_us", &CounterRow::left_us),
    };
};
constexpr std::string_view kForget = "DELETE FROM attempt_counts WHERE scope = ? AND key_digest = ?";
constexpr std::string_view kGiveBack =
    "UPDATE attempt_counts SET attempts = attempts - 1"
    " WHERE scope = ? AND key_digest = ? AND window_end = ? AND attempts > 0";
constexpr std::string_view kSweep = "DELETE FROM attempt_counts WHERE window_end <= UTC_TIMESTAMP(6) LIMIT 1000";

// Two transactions counting the same new key can deadlock inside the server; the loser is
// counted again.

// Keys are stored as digests, so a counter's size does not depend on what was sent.
std::string digestOf(std::string_view key) {
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    char hex[2 * sizeof out + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return std::string(hex, 2 * sizeof out);
}

// Counts one attempt against every limit in one transaction (a unit of work: run again after
// a write conflict, so attempts arriving together each count once). A refused attempt leaves
// the scope of the first spent limit in refusedBy.
core::Task<Admission> countOnce(sql::Tx& tx, std::span<const Limit> limits, std::span<const std::string> digests,
                                std::string_view& refusedBy) {
    Admission a;
    refusedBy = {};
    auto failed = [&](std::string error) {
        a.error = std::move(error);
        return a;
    };
    if (!tx.ok()) co_return failed(tx.error());
    bool spent = false;
    for (std::size_t i = 0; i < limits.size(); ++i) {
        const Limit& l = limits[i];
        long window = static_cast<long>(l.window.count());
        sql::Result r = co_await tx.execute(kCount, l.scope, digests[i], window, window);
        if (!r) co_return failed(r.error);
        One<CounterRow> counter = co_await selectOne<CounterRow>(tx, kRead, l.scope, digests[i]);
        if (!counter.ok()) co_return failed(counter.error);
        if (!counter.row) co_return failed(std::string(sql::kNoRows));
        const CounterRow& row = *counter.row;
        if (row.attempts > l.max) {
            if (!spent) refusedBy = l.scope;
            spent = true;
            auto seconds = static_cast<long>(std::ceil(static_cast<double>(row.left_us) / 1e6));
            a.retryAfter = std::max({a.retryAfter, seconds, 1L});
        }
        a.windows.push_back(row.window_id);
    }
    if (spent) {
        co_await tx.rollback();  // a refused attempt counts nowhere
        a.windows.clear();
        co_return a;
    }
    std::string err = co_await tx.commit();
    if (!err.empty()) co_return failed(std::move(err));
    a.admitted = true;
    a.retryAfter = 0;
    co_return a;
}

}  // namespace

RateLimiter::RateLimiter(Store& store, metrics::Registry* metrics, std::chrono::seconds sweepEvery)
    : store_(store),
      refusals_(metrics ? &metrics->counter("pawlert_throttle_refusals_total",
                                            "Attempts refused by a login or password-reset limit, by limit.", {"scope"})
                        : nullptr),
      sweepEvery_(sweepEvery) {}

core::Task<Admission> RateLimiter::admit(std::span<const Limit> limits) {
    std::vector<std::string> digests;
    digests.reserve(limits.size());
    for (const Limit& l : limits) digests.push_back(digestOf(l.key));
    std::string_view refusedBy;
    Admission a =
        co_await store_.transact([&](sql::Tx& tx) { return countOnce(tx, limits, digests, refusedBy); });
    // Counted once the outcome is final, not in each run of the unit.
    if (refusals_ && a.ok() && !a.admitted && !refusedBy.empty()) refusals_->with({refusedBy}).inc();
    co_await sweep();
    co_return a;
}

core::Task<std::string> RateLimiter::forget(std::string_view scope, std::string_view key) {
    sql::Result r = co_await store_.execute(kForget, scope, digestOf(key));
    co_return r.error;
}

core::Task<std::string> RateLimiter::giveBack(std::string_view scope, std::string_view key, std::string_view window) {
    sql::Result r = co_await store_.execute(kGiveBack, scope, digestOf(key), window);
    co_return r.error;
}

core::Task<void> RateLimiter::sweep() {
    std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t due = nextSweep_.load(std::memory_order_relaxed);
    if (now < due) co_return;
    std::int64_t next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(sweepEvery_).count();
    if (!nextSweep_.compare_exchange_strong(due, next)) co_return;  // another request sweeps
    sql::Result swept = co_await store_.execute(kSweep);
    sql::ignore(swept);
}

}  // namespace pawlert::store
