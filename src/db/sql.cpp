#include "db/sql.hpp"

#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "core/metrics.hpp"

#include "core/event_loop.hpp"

#include "db/async_connection.hpp"
#include "db/connection.hpp"

namespace pawlert::sql {

namespace {

// A node that failed is passed over by new connections for this long.
constexpr std::chrono::seconds kNodeRestTime{5};
// The pause before a retry is drawn from 1 ms up to this, doubling from 4 ms per attempt.
constexpr std::chrono::milliseconds kMaxRetryPause{20};
// How often a pool with waiting tasks looks for those whose wait has run out.
constexpr std::chrono::milliseconds kWaitCheck{100};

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

// ---- the pools ----

// A pooled connection: where it goes, when it was last used, and whose share it counts in.
struct Pooled {
    Pooled(core::FdWaiter& waiter, metrics::Family<metrics::Counter>* errors) : conn(waiter, errors) {}
    AsyncConnection conn;
    std::size_t node = 0;
    Clock::time_point lastUsed = Clock::now();
    unsigned share = 0;
    const core::TaskEnv* holder = nullptr;  // the environment it is counted as held by
};

// The connections of one event loop (or of the callers that may block). The lock keeps the
// figures right for the metrics and the shared set right for its many threads; a loop's own
// pool is only ever taken by its thread.
class Pool {
public:
    Pool(Database& db, std::size_t size) : db_(db), size_(std::max<std::size_t>(size, 1)) {}

    // A connection for a task of `env`, or null with the error in failure. Waits, for at
    // most the connect time-out, while the pool or the task's share is used up.
    core::Task<std::unique_ptr<Pooled>> acquire(const core::TaskEnv& env, Result& failure);
    // Takes a connection back: hands it to a waiting task, keeps it idle, or closes a broken one.
    void release(std::unique_ptr<Pooled> conn);
    // Rolls back a transaction its owner left unfinished, then releases the connection.
    void abandon(std::unique_ptr<Pooled> conn);

    Database::PoolFigures figures() {
        std::lock_guard lock(mu_);
        return {open_, open_ - std::min(open_, idle_.size())};
    }

private:
    // A task waiting for a connection: handed one (conn), or woken to look again (one may be
    // opened, or its time is up).
    struct Waiter {
        std::coroutine_handle<> task;
        core::EventLoop* loop = nullptr;
        unsigned share = 0;
        Clock::time_point deadline;
        std::unique_ptr<Pooled> conn;
    };
    struct Suspend {
        std::shared_ptr<Waiter> w;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { w->task = h; }
        void await_resume() const noexcept {}
    };

    // The most a share may hold at once: half the pool, at least one.
    std::size_t shareLimit() const { return std::max<std::size_t>(size_ / 2, 1); }
    // Whether a task of the share may take one more connection now; the caller holds mu_.
    bool shareHasRoom(unsigned share) const {
        return share == 0 || share >= inUseByShare_.size() || inUseByShare_[share] < shareLimit();
    }
    // Counts a connection taken for the share (before it is handed out or connected, so
    // that tasks of the share waiting on a connect see it); the caller holds mu_.
    void reserve(unsigned share) {
        if (share == 0) return;
        if (share >= inUseByShare_.size()) inUseByShare_.resize(share + 1, 0);
        ++inUseByShare_[share];
    }
    void unreserve(unsigned share) {
        if (share != 0 && share < inUseByShare_.size()) --inUseByShare_[share];
    }
    void count(Pooled& conn, unsigned share) {
        conn.share = share;
        reserve(share);
    }
    void uncount(const Pooled& conn) { unreserve(conn.share); }
    // Counts a connection handed out as held by the task's environment (a loop's: the
    // blocking callers share one environment among threads and are not counted).
    static std::unique_ptr<Pooled> hold(std::unique_ptr<Pooled> conn, const core::TaskEnv& env) {
        if (!env.loop->blocking()) {
            ++env.held;
            conn->holder = &env;
        }
        return conn;
    }
    static void unhold(Pooled& conn) {
        if (conn.holder) --std::exchange(conn.holder, nullptr)->held;
    }
    // The first waiter whose share has room, taken off the queue; null if none. Holds mu_.
    std::shared_ptr<Waiter> nextWaiter() {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
            if (shareHasRoom((*it)->share)) {
                auto w = std::move(*it);
                waiters_.erase(it);
                return w;
            }
        return nullptr;
    }
    // Resumes the waiter on its own loop.
    static void wake(const std::shared_ptr<Waiter>& w) {
        w->loop->post([w] { w->task.resume(); });
    }
    // Whether an idle connection may be handed out: the server has not closed it, and one
    // idle for a while still answers a ping.
    core::Task<bool> usable(Pooled& conn);
    // Wakes, on the loop, the waiters whose time is up (they then fail at the top of
    // acquire), and looks again shortly while any wait: one check per pool, not a timer per
    // wait that would live on until its deadline long after its waiter was served. The
    // caller holds mu_.
    void checkWaitsSoon(core::EventLoop* loop);

    Database& db_;
    const std::size_t size_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Pooled>> idle_;
    std::size_t open_ = 0;  // in existence (idle or in use)
    std::vector<std::size_t> inUseByShare_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    bool checking_ = false;                            // a check of the waits is due
    std::shared_ptr<int> alive_ = std::make_shared<int>();  // the check's way to see the pool gone
};

void Pool::checkWaitsSoon(core::EventLoop* loop) {
    if (checking_) return;
    checking_ = true;
    loop->postAfter(kWaitCheck, [this, alive = std::weak_ptr<int>(alive_), loop] {
        if (alive.expired()) return;
        std::vector<std::shared_ptr<Waiter>> due;
        std::unique_lock lock(mu_);
        checking_ = false;
        const auto now = Clock::now();
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if ((*it)->deadline <= now) {
                due.push_back(std::move(*it));
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
        if (!waiters_.empty()) checkWaitsSoon(loop);
        lock.unlock();
        for (auto& w : due) wake(w);  // each on its own loop, which need not be this one
    });
}

core::Task<bool> Pool::usable(Pooled& conn) {
    if (!conn.conn.idleOpen()) co_return false;
    if (Clock::now() - conn.lastUsed < db_.settings_.pingAfterIdle) co_return true;
    std::string error = co_await conn.conn.ping();
    conn.lastUsed = Clock::now();
    co_return error.empty();
}

core::Task<std::unique_ptr<Pooled>> Pool::acquire(const core::TaskEnv& env, Result& failure) {
    // The wait for a busy pool or share is bounded like a connect for a task that holds a
    // connection already (and for blocking callers), so that one asking for a second while
    // the others wait on it fails instead of hanging. A task that holds none waits only for
    // others' statements, which end within the read time-out: as long as that (a request
    // queued behind ones held on a locked row gets its turn once the lock goes).
    const Settings& s = db_.settings_;
    const unsigned seconds = env.loop->blocking() || env.held > 0
                                 ? s.connectTimeoutSeconds
                                 : std::max(s.connectTimeoutSeconds, s.readTimeoutSeconds);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    bool waited = false;
    for (;;) {
        std::unique_lock lock(mu_);
        if (shareHasRoom(env.share)) {
            if (!idle_.empty()) {
                auto conn = std::move(idle_.back());  // the most recently used has the warmest cache
                idle_.pop_back();
                count(*conn, env.share);
                lock.unlock();
                if (const bool holds = co_await usable(*conn); holds) co_return hold(std::move(conn), env);
                lock.lock();
                uncount(*conn);
                --open_;
                lock.unlock();
                conn.reset();
                continue;
            }
            if (open_ < size_) {
                ++open_;
                reserve(env.share);
                lock.unlock();
                auto conn = co_await db_.connect(env.loop->waiter(), failure);
                lock.lock();
                if (conn) {
                    conn->share = env.share;
                    co_return hold(std::move(conn), env);
                }
                unreserve(env.share);
                --open_;
                if (auto w = nextWaiter()) wake(w);
                co_return nullptr;
            }
        }
        if (!std::exchange(waited, true) && db_.poolWaits_) db_.poolWaits_->inc();
        const auto now = Clock::now();
        if (now >= deadline) {
            failure.error = fmt::format("sql: no free connection within {}s (pool of {})", seconds, size_);
            co_return nullptr;
        }
        if (env.loop->blocking()) {  // a thread that may block: look again shortly
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto w = std::make_shared<Waiter>();
        w->loop = env.loop;
        w->share = env.share;
        w->deadline = deadline;
        waiters_.push_back(w);
        checkWaitsSoon(env.loop);
        lock.unlock();
        Suspend suspend{w};  // named: GCC 12 destroys a temporary awaiter twice
        co_await suspend;
        if (w->conn) {
            lock.lock();
            count(*w->conn, env.share);
            co_return hold(std::move(w->conn), env);
        }
        // Room to open one (or the time-out, met at the top): look again.
    }
}

void Pool::release(std::unique_ptr<Pooled> conn) {
    unhold(*conn);
    std::unique_lock lock(mu_);
    uncount(*conn);
    if (conn->conn.broken()) {
        // Its replacement goes to another node while this one rests.
        const std::size_t node = conn->node;
        --open_;
        auto w = nextWaiter();
        lock.unlock();
        db_.markDown(node);
        conn.reset();  // closed outside the lock
        if (w) wake(w);
        return;
    }
    conn->lastUsed = Clock::now();
    if (auto w = nextWaiter()) {
        w->conn = std::move(conn);
        lock.unlock();
        wake(w);
        return;
    }
    idle_.push_back(std::move(conn));
}

void Pool::abandon(std::unique_ptr<Pooled> conn) {
    unhold(*conn);  // its owner (a transaction) is gone; the owner's environment outlives it
    // The connection waits on its own loop (or blocks, in the shared set), so the rollback
    // needs no environment; its frame frees itself once done.
    auto rollback = [](Pool* pool, std::unique_ptr<Pooled> c) -> core::Task<void> {
        if (const bool holds = !(co_await c->conn.rollback()).ok(); holds) c->conn.markBroken();
        pool->release(std::move(c));
    };
    core::spawn(rollback(this, std::move(conn)), [](core::Outcome<void>) {});
}

// ---- Tx ----

namespace {
constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";
}

Tx::Tx(Pool* pool, std::unique_ptr<Pooled> conn, std::string error)
    : pool_(pool), conn_(std::move(conn)), error_(std::move(error)), done_(!conn_) {}

Tx::Tx(Tx&& o) noexcept
    : pool_(o.pool_),
      conn_(std::move(o.conn_)),
      error_(std::move(o.error_)),
      done_(o.done_),
      retryable_(o.retryable_),
      missedTable_(o.missedTable_),
      committed_(o.committed_),
      commitUnknown_(o.commitUnknown_) {
    o.done_ = true;
}

Tx::~Tx() {
    if (done_ || !conn_) return;
    // Not awaited here: the rollback goes on in the pool while the owner carries on. A
    // blocking caller's rollback is done before this returns.
    pool_->abandon(std::move(conn_));
}

core::Task<Result> Tx::exec(std::string_view query, std::vector<Param> params) {
    if (done_) {
        Result r;
        r.error = error_.empty() ? std::string(kTxDone) : error_;
        co_return r;
    }
    Result r = co_await conn_->conn.exec(query, params);
    if (r.errorCode == kErrNoSuchTable) missedTable_ = true;
    // A conflict or a lost connection leaves no transaction on the server; later statements
    // would run on their own and a COMMIT would report success for half a change. End it here.
    if (isConflict(r.errorCode) || conn_->conn.broken()) co_await lose(r);
    co_return r;
}

core::Task<void> Tx::lose(const Result& r) {
    std::string error = r.error;
    co_await rollback();
    error_ = std::move(error);
    retryable_ = true;
}

core::Task<std::string> Tx::commit() {
    if (done_) co_return error_.empty() ? std::string(kTxDone) : error_;
    Result r = co_await conn_->conn.commit();
    if (!r.ok()) {
        AsyncConnection& c = conn_->conn;
        // Nothing was committed after a conflict found at commit, or when the COMMIT never
        // reached the server; a connection lost while committing leaves the outcome unknown.
        retryable_ = isConflict(r.errorCode) || (c.broken() && c.failedUnrun());
        commitUnknown_ = !retryable_ && c.broken();
        // A failed COMMIT may leave the transaction open; the connection must not carry it on.
        if (const bool holds = !c.broken() && !(co_await c.rollback()).ok(); holds) c.markBroken();
    }
    done_ = true;
    committed_ = r.ok();
    pool_->release(std::move(conn_));
    co_return r.error;
}

core::Task<void> Tx::rollback() {
    if (done_) co_return;
    done_ = true;
    if (const bool holds = !(co_await conn_->conn.rollback()).ok(); holds) conn_->conn.markBroken();
    pool_->release(std::move(conn_));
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
    shared_ = std::make_unique<Pool>(*this, settings_.poolSize);
}

Database::~Database() = default;

void Database::useLoops(std::size_t loops) {
    loops_.clear();
    if (loops == 0) return;
    const std::size_t each = std::max(kMinPerLoop, (settings_.poolSize + loops - 1) / loops);
    for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Pool>(*this, each));
}

Pool& Database::poolFor(const core::TaskEnv& env) {
    const std::size_t i = env.loop->index();
    return i < loops_.size() ? *loops_[i] : *shared_;
}

core::Task<std::unique_ptr<Pooled>> Database::connect(core::FdWaiter& waiter, Result& failure) {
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
        auto conn = std::make_unique<Pooled>(waiter, errors_);
        conn->node = i;
        failure = co_await conn->conn.connect(settings_, nodes_[i].address);
        if (failure.ok()) co_return conn;
        markDown(i);
    }
    co_return nullptr;
}

void Database::markDown(std::size_t node) {
    std::lock_guard lock(mu_);
    nodes_[node].restUntil = Clock::now() + kNodeRestTime;
}

core::Task<std::string> Database::ping() {
    const core::TaskEnv& env = core::envOrBlocking(co_await core::currentEnv{});
    Pool& pool = poolFor(env);
    Result failure;
    auto conn = co_await pool.acquire(env, failure);
    if (!conn) co_return failure.error;
    std::string error = co_await conn->conn.ping();
    pool.release(std::move(conn));
    co_return error;
}

core::Task<Result> Database::exec(std::string_view query, std::vector<Param> params) {
    return run(query, std::move(params));
}

core::Task<Result> Database::execText(std::string_view query) { return run(query, std::nullopt); }

core::Task<Result> Database::run(std::string_view query, std::optional<std::vector<Param>> params) {
    const core::TaskEnv& env = core::envOrBlocking(co_await core::currentEnv{});
    Pool& pool = poolFor(env);
    for (int attempt = 1;; ++attempt) {
        Result r;
        auto conn = co_await pool.acquire(env, r);
        if (!conn) co_return r;
        AsyncConnection& c = conn->conn;
        if (params)
            r = co_await c.exec(query, *params);
        else
            r = co_await c.execText(query);
        // A statement that a conflict rolled back, or that never reached a server (its
        // connection found dead first), had no effect, and a read may always run again: run
        // it again, on a fresh connection (another node) when the old one is lost.
        bool retry = !r.ok() && (isConflict(r.errorCode) || (c.broken() && (c.failedUnrun() || readsOnly(query))));
        pool.release(std::move(conn));
        if (!retry || attempt == kMaxAttempts) co_return r;
        co_await pauseBeforeRetry(attempt);
    }
}

Database::PoolFigures Database::pool() {
    PoolFigures sum = shared_->figures();
    for (auto& p : loops_) {
        PoolFigures f = p->figures();
        sum.open += f.open;
        sum.inUse += f.inUse;
    }
    return sum;
}

core::Task<void> Database::pauseBeforeRetry(int attempt) {
    retries_.fetch_add(1, std::memory_order_relaxed);
    if (retried_) retried_->inc();
    // Random, so that the parties of a conflict do not meet again at the same moment.
    thread_local std::minstd_rand random{std::random_device{}()};
    const long most = std::min<long>(4L << std::min(attempt - 1, 8), kMaxRetryPause.count());
    const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<long>(1, most)(random));
    const core::TaskEnv& env = core::envOrBlocking(co_await core::currentEnv{});
    co_await env.loop->sleep(pause);
}

core::Task<Tx> Database::begin() {
    const core::TaskEnv& env = core::envOrBlocking(co_await core::currentEnv{});
    Pool& pool = poolFor(env);
    for (int attempt = 0;; ++attempt) {
        Result r;
        auto conn = co_await pool.acquire(env, r);
        if (!conn) co_return Tx(&pool, nullptr, r.error);
        r = co_await conn->conn.begin();
        if (r.ok()) co_return Tx(&pool, std::move(conn), {});
        // Nothing has run yet, so a dead connection is replaced once.
        bool retry = conn->conn.broken() && attempt == 0;
        pool.release(std::move(conn));
        if (!retry) co_return Tx(&pool, nullptr, r.error);
    }
}

}  // namespace pawlert::sql
