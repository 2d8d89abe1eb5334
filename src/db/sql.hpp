#pragma once
// The database layer: pools of MariaDB connections to one server or to the nodes of a
// cluster, one per event loop, driven without blocking (every call is awaited),
// server-side prepared statements cached per connection, transactions that roll back
// unless committed and units of work that are run again after a write conflict or a lost
// node, and typed, nullable reads. Every value is bound as a "?" parameter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/fd_wait.hpp"
#include "core/json_value.hpp"
#include "core/task.hpp"

namespace pawlert::metrics {
class Registry;
class Counter;
template <class M>
class Family;
}  // namespace pawlert::metrics

namespace pawlert::sql {

using json::DateTime;

// A statement parameter: NULL, an integer, a double, text or a date-time.
class Param {
public:
    using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, DateTime>;
    Param(std::nullptr_t) : v(nullptr) {}
    Param(bool b) : v(std::int64_t(b ? 1 : 0)) {}
    Param(int i) : v(std::int64_t(i)) {}
    Param(long i) : v(std::int64_t(i)) {}
    Param(long long i) : v(std::int64_t(i)) {}
    Param(unsigned i) : v(std::int64_t(i)) {}
    Param(unsigned long i) : v(std::int64_t(i)) {}
    Param(unsigned long long i) : v(std::int64_t(i)) {}
    Param(double d) : v(d) {}
    Param(const char* s) : v(std::string(s)) {}
    Param(std::string_view s) : v(std::string(s)) {}
    Param(std::string s) : v(std::move(s)) {}
    Param(DateTime t) : v(t) {}
    template <class T>
    Param(const std::optional<T>& o) : v(nullptr) {
        if (o) *this = Param(*o);
    }
    Storage v;
};

// One column value of a result row.
using Cell = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, double, std::string, DateTime>;

// The column names of a result, shared by its rows.
using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// A result row with conversions in the manner of a database/sql Scan: numbers read from
// text columns are parsed, text read from number columns is formatted. Columns are read by
// position or by name (the select list's name or alias); a name the result lacks is a
// programming error and throws std::out_of_range.
class Row {
public:
    explicit Row(std::vector<Cell> cells, ColumnNames names = {})
        : cells_(std::move(cells)), names_(std::move(names)) {}
    std::size_t size() const { return cells_.size(); }
    const Cell& cell(std::size_t i) const { return cells_.at(i); }
    // Position of a named column.
    std::size_t index(std::string_view name) const;

    bool isNull(std::string_view c) const { return isNull(index(c)); }
    std::int64_t i64(std::string_view c) const { return i64(index(c)); }
    double f64(std::string_view c) const { return f64(index(c)); }
    bool boolean(std::string_view c) const { return boolean(index(c)); }
    std::string str(std::string_view c) const { return str(index(c)); }
    DateTime time(std::string_view c) const { return time(index(c)); }
    std::optional<std::int64_t> optI64(std::string_view c) const { return optI64(index(c)); }
    std::optional<double> optF64(std::string_view c) const { return optF64(index(c)); }
    std::optional<std::string> optStr(std::string_view c) const { return optStr(index(c)); }
    std::optional<DateTime> optTime(std::string_view c) const { return optTime(index(c)); }

    // Reading NULL into a value that cannot hold it fails, as the driver words it:
    // `sql: Scan error on column index 5, name "created_at": converting NULL to string is
    // unsupported` (into = "string"; without it "converting NULL is unsupported"). Returns
    // that text for the first of the columns that is NULL, or "" when none is.
    std::string nullError(std::initializer_list<std::string_view> columns, std::string_view into = {}) const;

    bool isNull(std::size_t i) const;
    // Zero values for NULL.
    std::int64_t i64(std::size_t i) const;
    double f64(std::size_t i) const;
    bool boolean(std::size_t i) const;  // non-zero number, or text "1"/"true"
    std::string str(std::size_t i) const;
    DateTime time(std::size_t i) const;
    // Empty optionals for NULL.
    std::optional<std::int64_t> optI64(std::size_t i) const;
    std::optional<double> optF64(std::size_t i) const;
    std::optional<std::string> optStr(std::size_t i) const;
    std::optional<DateTime> optTime(std::size_t i) const;

private:
    std::vector<Cell> cells_;
    ColumnNames names_;
};

// The driver's text for reading NULL from column `index` (named `name`) into a value that
// cannot hold it: "... converting NULL to <into> is unsupported", or without `into`
// "... converting NULL is unsupported".
std::string nullScanError(std::size_t index, std::string_view name, std::string_view into = {});

// The outcome of one statement. On failure error holds the error text, in the form
// "Error 1062 (23000): Duplicate entry ..." for server errors. A result must be looked at;
// sql::ignore() says that one is dropped on purpose.
struct [[nodiscard]] Result {
    std::string error;
    unsigned errorCode = 0;  // server or client error number, 0 on success
    std::vector<Row> rows;
    std::uint64_t affected = 0;  // rows changed
    std::uint64_t matched = 0;   // rows an UPDATE matched, changed or not (else = affected)
    std::uint64_t insertId = 0;
    ColumnNames columns;

    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
    bool empty() const { return rows.empty(); }
    // The first row, or nullptr when there is none.
    const Row* first() const { return rows.empty() ? nullptr : &rows.front(); }
};

// Drops a result whose outcome does not matter (housekeeping statements).
inline void ignore(const Result&) {}

// Server error numbers the layers above react to.
inline constexpr unsigned kErrNoSuchTable = 1146;
inline constexpr unsigned kErrDuplicateKey = 1062;

// Text of the error given for a query that must return a row and returned none.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";

// Where a server listens.
struct Address {
    std::string host = "127.0.0.1";
    unsigned port = 3306;
    std::string unixSocket;  // used instead of host:port when set
};

struct Settings {
    std::string user = "root";
    std::string password;
    // The first node: host:port, or the unix socket when set.
    std::string host = "127.0.0.1";
    unsigned port = 3306;
    std::string unixSocket;
    // Further nodes of a cluster, tried in order after the first.
    std::vector<Address> moreNodes;
    std::string database = "pawlert";
    // Statement run on every new connection, e.g. "SET SESSION wsrep_sync_wait=1"; none when empty.
    std::string sessionInit;
    std::size_t poolSize = 16;
    unsigned connectTimeoutSeconds = 10;
    unsigned readTimeoutSeconds = 60;  // no request hangs on a dead connection
    unsigned writeTimeoutSeconds = 60;
    std::chrono::seconds pingAfterIdle{30};  // a connection idle this long is pinged before use
};

// Parses an address "host:port", "[v6]:port", "host" (port 3306) or "unix(/path)", or a
// comma-separated list of them (the nodes of a cluster, in order of preference).
// Returns "" or the error text.
std::string parseAddress(std::string_view addr, Settings& out);

// A unit of work runs this many times at most.
inline constexpr int kMaxAttempts = 5;

class Database;
struct Pooled;  // a pooled connection
class Pool;     // the connections of one event loop

// A transaction on one pooled connection. Every call is awaited; a transaction that ends
// without commit or rollback is rolled back on its loop after its owner has gone on, and
// its connection returns to the pool then.
class Tx {
public:
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) = delete;
    ~Tx();

    bool ok() const { return error_.empty(); }  // false when BEGIN failed
    const std::string& error() const { return error_; }

    // The query (and params) must live until the call completes: await it at once.
    core::Task<Result> exec(std::string_view query, std::vector<Param> params = {});
    template <class... A>
    core::Task<Result> execute(std::string_view query, A&&... args) {
        return exec(query, std::vector<Param>{Param(std::forward<A>(args))...});
    }
    // Completes with "" or the error text. After commit (successful or not) the transaction is over.
    [[nodiscard]] core::Task<std::string> commit();
    core::Task<void> rollback();

    // The transaction was lost, without committing, to a write conflict (deadlock, or a
    // cluster's certification failure), a node that is not ready or a lost connection:
    // the server rolled it back, and running the same work again is safe.
    bool retryable() const { return retryable_; }
    // A statement met a missing table.
    bool missedTable() const { return missedTable_; }
    bool committed() const { return committed_; }
    // The connection was lost while the COMMIT was under way: the work may have been
    // committed or not, and only reading it back tells.
    bool commitUnknown() const { return commitUnknown_; }

private:
    friend class Database;
    Tx(Pool* pool, std::unique_ptr<Pooled> conn, std::string error);
    // Ends the transaction after a failure that makes it worth running again.
    core::Task<void> lose(const Result& r);

    Pool* pool_;
    std::unique_ptr<Pooled> conn_;
    std::string error_;
    bool done_ = false;
    bool retryable_ = false;
    bool missedTable_ = false;
    bool committed_ = false;
    bool commitUnknown_ = false;
};

// The value type of a task type.
template <class T>
struct TaskValue;
template <class T>
struct TaskValue<core::Task<T>> {
    using type = T;
};

// The pool: each event loop of the server has its own connections (used by that loop's
// thread only, so a statement never waits for another thread), and callers that may block
// (start-up, the command line, background threads) share one more set. A call finds its
// loop in the awaiting task's environment (core::TaskEnv); run from code that is no
// coroutine with core::runBlocking.
//
// A task's share (TaskEnv::share, a route's number, say) may hold at most half of its
// loop's connections at once, so that requests held up on a locked row cannot take every
// connection from the rest.
class Database {
public:
    // Errors by number, waits for a free connection and retries are counted in `metrics`
    // when given (one database per registry).
    explicit Database(Settings s, metrics::Registry* metrics = nullptr);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const Settings& settings() const { return settings_; }

    // Gives each of `loops` event loops (TaskEnv::loop->index() 0 ... loops-1) its own
    // connections: Settings::poolSize shared among them, at least kMinPerLoop each. Call
    // before any other thread uses this database (the loops, background watches); without
    // it every caller uses the shared set.
    static constexpr std::size_t kMinPerLoop = 4;
    void useLoops(std::size_t loops);

    // Connects one connection and checks it with a ping. Completes with "" or the error text.
    core::Task<std::string> ping();

    // Runs one statement on a pooled connection (prepared once per connection).
    core::Task<Result> exec(std::string_view query, std::vector<Param> params = {});
    template <class... A>
    core::Task<Result> execute(std::string_view query, A&&... args) {
        return exec(query, std::vector<Param>{Param(std::forward<A>(args))...});
    }
    // Runs a statement without preparing it (DDL, or statements the binary protocol cannot prepare).
    core::Task<Result> execText(std::string_view query);

    core::Task<Tx> begin();

    // Runs a unit of work in a transaction of its own and completes with the unit's outcome.
    // unit(tx) returns a task; the unit commits (co_await tx.commit()) when its work is done,
    // and one that returns without committing is rolled back. When the transaction was lost
    // before it committed (see Tx::retryable), it is rolled back and the whole unit runs again
    // on a fresh transaction, after a short random pause, up to kMaxAttempts runs; the last
    // run's outcome is returned. The unit must therefore change nothing outside the database.
    template <class Unit>
    auto transact(Unit unit) -> core::Task<typename TaskValue<std::invoke_result_t<Unit&, Tx&>>::type> {
        for (int attempt = 1;; ++attempt) {
            Tx tx = co_await begin();
            auto outcome = co_await unit(tx);
            if (!tx.retryable() || attempt == kMaxAttempts) co_return outcome;
            co_await tx.rollback();  // its connection back in the pool before the pause
            co_await pauseBeforeRetry(attempt);
        }
    }

    // Units of work and single statements run again after a conflict or a lost node so far.
    std::uint64_t retries() const { return retries_.load(std::memory_order_relaxed); }
    // Connections open (idle or in use) and in use now, over every loop, for the metrics.
    struct PoolFigures {
        std::size_t open = 0;
        std::size_t inUse = 0;
    };
    PoolFigures pool();

private:
    friend class Tx;
    friend class Pool;
    struct Node;
    // The pool of the calling task's loop.
    Pool& poolFor(const core::TaskEnv& env);
    // Opens a connection on the first node that answers and is ready; null with the
    // connection error in failure.
    core::Task<std::unique_ptr<Pooled>> connect(core::FdWaiter& waiter, Result& failure);
    // One statement outside a transaction, prepared unless there are no params (not even an
    // empty list).
    core::Task<Result> run(std::string_view query, std::optional<std::vector<Param>> params);
    // Counts a retry and waits a short random time that grows with the attempt.
    core::Task<void> pauseBeforeRetry(int attempt);
    void markDown(std::size_t node);

    Settings settings_;
    std::vector<Node> nodes_;  // rest times guarded by mu_
    std::mutex mu_;
    std::unique_ptr<Pool> shared_;               // for callers that may block
    std::vector<std::unique_ptr<Pool>> loops_;   // by loop index
    std::atomic<std::uint64_t> retries_{0};
    // The database's metrics; none without a registry.
    metrics::Family<metrics::Counter>* errors_ = nullptr;
    metrics::Counter* poolWaits_ = nullptr;
    metrics::Counter* retried_ = nullptr;
};

}  // namespace pawlert::sql
