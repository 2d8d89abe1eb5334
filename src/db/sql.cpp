#include "db/sql.hpp"

#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/metrics.hpp"

#include "db/connection.hpp"

namespace pawlert::sql {

namespace {

// A node that failed is passed over by new connections for this long.
constexpr std::chrono::seconds kNodeRestTime{5};
// The pause before a retry is drawn from 1 ms up to this, doubling from 4 ms per attempt.
constexpr std::chrono::milliseconds kMaxRetryPause{20};

// A statement that only reads (SELECT, SHOW): running it again after its connection was lost
// mid-way cannot do anything twice.
bool readsOnly(std::string_view query) {
    const std::size_t start = query.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos) return false;
    auto startsWith = [&](std::string_view word) {
        if (query.size() - start < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(query[start + i])) != word[i]) return false;
        return true;
    };
    return startsWith("SELECT") || startsWith("SHOW");
}

}  // namespace

// ---- Tx ----

namespace {
constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";
}

Tx::Tx(Database* db, std::unique_ptr<Connection> conn, std::string error)
    : db_(db), conn_(std::move(conn)), error_(std::move(error)), done_(!conn_) {}

Tx::Tx(Tx&& o) noexcept
    : db_(o.db_),
      conn_(std::move(o.conn_)),
      error_(std::move(o.error_)),
      done_(o.done_),
      retryable_(o.retryable_),
      missedTable_(o.missedTable_),
      committed_(o.committed_),
      commitUnknown_(o.commitUnknown_) {
    o.done_ = true;
}

Tx::~Tx() { rollback(); }

Result Tx::exec(std::string_view query, const std::vector<Param>& params) {
    if (done_) {
        Result r;
        r.error = error_.empty() ? std::string(kTxDone) : error_;
        return r;
    }
    Result r = conn_->exec(query, params);
    if (r.errorCode == kErrNoSuchTable) missedTable_ = true;
    // A conflict or a lost connection leaves no transaction on the server; later statements
    // would run on their own and a COMMIT would report success for half a change. End it here.
    if (isConflict(r.errorCode) || conn_->broken()) lose(r);
    return r;
}

void Tx::lose(const Result& r) {
    rollback();
    error_ = r.error;
    retryable_ = true;
}

std::string Tx::commit() {
    if (done_) return error_.empty() ? std::string(kTxDone) : error_;
    Result r = conn_->execText("COMMIT");
    if (!r.ok()) {
        // Nothing was committed after a conflict found at commit, or when the COMMIT never
        // reached the server; a connection lost while committing leaves the outcome unknown.
        retryable_ = isConflict(r.errorCode) || (conn_->broken() && conn_->failedUnrun());
        commitUnknown_ = !retryable_ && conn_->broken();
        // A failed COMMIT may leave the transaction open; the connection must not carry it on.
        if (!conn_->broken() && !conn_->execText("ROLLBACK").ok()) conn_->markBroken();
    }
    done_ = true;
    committed_ = r.ok();
    db_->release(std::move(conn_));
    return r.error;
}

void Tx::rollback() {
    if (done_) return;
    if (!conn_->execText("ROLLBACK").ok()) conn_->markBroken();
    done_ = true;
    db_->release(std::move(conn_));
}

// ---- Database ----

struct Database::Node {
    Address address;
    Clock::time_point restUntil{};  // passed over by new connections until then
};

Database::Database(Settings s, metrics::Registry* metrics) : settings_(std::move(s)) {
    if (metrics) {
        errors_ = &metrics->counter("pawlert_db_errors_total", "Database errors (server or client), by error number.",
                                    {"code"});
        poolWaits_ =
            &metrics->counter("pawlert_db_pool_waits_total", "Times a caller waited for a free pooled connection.")
                 .with({});
        retried_ = &metrics
                        ->counter("pawlert_db_retries_total",
                                  "Units of work and statements run again after a write conflict or a lost node.")
                        .with({});
    }
    static std::once_flag libraryInit;
    std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    settings_.poolSize = std::max<std::size_t>(settings_.poolSize, 1);
    nodes_.push_back({Address{settings_.host, settings_.port, settings_.unixSocket}});
    for (const Address& a : settings_.moreNodes) nodes_.push_back({a});
}

Database::~Database() = default;

std::unique_ptr<Connection> Database::acquire(Result& failure) {
    // The wait for a busy pool is bounded like a connect, so a caller that holds one
    // connection while asking for another fails instead of hanging the process.
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.connectTimeoutSeconds);
    bool waited = false;
    std::unique_lock lock(mu_);
    for (;;) {
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());  // the most recently used has the warmest cache
            idle_.pop_back();
            lock.unlock();
            if (conn->usable(settings_.pingAfterIdle)) return conn;
            conn.reset();
            lock.lock();
            --open_;
            continue;
        }
        if (open_ < settings_.poolSize) {
            ++open_;
            lock.unlock();
            if (auto conn = connect(failure)) return conn;
            lock.lock();
            --open_;
            cv_.notify_one();
            return nullptr;
        }
        if (!std::exchange(waited, true) && poolWaits_) poolWaits_->inc();
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= settings_.poolSize) {
            failure.error = fmt::format("sql: no free connection within {}s (pool of {})",
                                        settings_.connectTimeoutSeconds, settings_.poolSize);
            return nullptr;
        }
    }
}

std::unique_ptr<Connection> Database::connect(Result& failure) {
    // The nodes in order of preference, those resting after a failure last (the soonest back
    // first), so that a connection is still tried when every node failed lately. The
    // addresses never change; only the rest times are guarded.
    std::vector<std::size_t> order;
    std::vector<std::pair<Clock::time_point, std::size_t>> resting;
    {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_[i].restUntil <= now)
                order.push_back(i);
            else
                resting.emplace_back(nodes_[i].restUntil, i);
        }
    }
    std::sort(resting.begin(), resting.end());
    for (const auto& [until, i] : resting) order.push_back(i);
    for (std::size_t i : order) {
        failure = Result{};
        if (auto conn = Connection::open(settings_, nodes_[i].address, i, errors_, failure)) return conn;
        markDown(i);
    }
    return nullptr;
}

void Database::markDown(std::size_t node) {
    std::lock_guard lock(mu_);
    nodes_[node].restUntil = Clock::now() + kNodeRestTime;
}

void Database::release(std::unique_ptr<Connection> conn) {
    if (conn->broken()) {
        // Its replacement goes to another node while this one rests.
        markDown(conn->node());
        conn.reset();  // closed outside the lock
        std::lock_guard lock(mu_);
        --open_;
    } else {
        conn->touch();
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
}

std::string Database::ping() {
    Result failure;
    auto conn = acquire(failure);
    if (!conn) return failure.error;
    std::string error = conn->ping();
    if (!error.empty()) conn->markBroken();
    release(std::move(conn));
    return error;
}

Result Database::exec(std::string_view query, const std::vector<Param>& params) { return run(query, &params); }

Result Database::execText(std::string_view query) { return run(query, nullptr); }

Result Database::run(std::string_view query, const std::vector<Param>* params) {
    for (int attempt = 1;; ++attempt) {
        Result r;
        auto conn = acquire(r);
        if (!conn) return r;
        r = params ? conn->exec(query, *params) : conn->execText(query);
        // A statement that a conflict rolled back, or that never reached a server (its
        // connection found dead first), had no effect, and a read may always run again: run
        // it again, on a fresh connection (another node) when the old one is lost.
        bool retry = !r.ok() && (isConflict(r.errorCode) ||
                                 (conn->broken() && (conn->failedUnrun() || readsOnly(query))));
        release(std::move(conn));
        if (!retry || attempt == kMaxAttempts) return r;
        pauseBeforeRetry(attempt);
    }
}

Database::PoolFigures Database::pool() {
    std::lock_guard lock(mu_);
    return {open_, open_ - std::min(open_, idle_.size())};
}

void Database::pauseBeforeRetry(int attempt) {
    retries_.fetch_add(1, std::memory_order_relaxed);
    if (retried_) retried_->inc();
    // Random, so that the parties of a conflict do not meet again at the same moment.
    thread_local std::minstd_rand random{std::random_device{}()};
    const long most = std::min<long>(4L << std::min(attempt - 1, 8), kMaxRetryPause.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<long>(1, most)(random)));
}

Tx Database::begin() {
    for (int attempt = 0;; ++attempt) {
        Result r;
        auto conn = acquire(r);
        if (!conn) return Tx(this, nullptr, r.error);
        r = conn->execText("START TRANSACTION");
        if (r.ok()) return Tx(this, std::move(conn), {});
        // Nothing has run yet, so a dead connection is replaced once.
        bool retry = conn->broken() && attempt == 0;
        release(std::move(conn));
        if (!retry) return Tx(this, nullptr, r.error);
    }
}

}  // namespace pawlert::sql
