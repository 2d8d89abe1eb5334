#pragma once
// The database layer: a pool of MariaDB connections to one server or to the nodes of a
// cluster, server-side prepared statements cached per connection, transactions that roll
// back unless committed and units of work that are run again after a write conflict or a
// lost node, and typed, nullable reads. Every value is bound as a "?" parameter.
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "core/json_value.hpp"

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

class Connection;  // one MariaDB connection with its statement cache
class Database;

// A transaction on one pooled connection. Rolls back on destruction unless committed.
class Tx {
public:
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) = delete;
    ~Tx();

    bool ok() const { return error_.empty(); }  // false when BEGIN failed
    const std::string& error() const { return error_; }

    Result exec(std::string_view query, const std::vector<Param>& params = {});
    template <class... A>
    Result execute(std::string_view query, A&&... args) {
        return exec(query, std::vector<Param>{Param(std::forward<A>(args))...});
    }
    // Returns "" or the error text. After commit (successful or not) the transaction is over.
    [[nodiscard]] std::string commit();
    void rollback();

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
    Tx(Database* db, std::unique_ptr<Connection> conn, std::string error);
    // Ends the transaction after a failure that makes it worth running again.
    void lose(const Result& r);

    Database* db_;
    std::unique_ptr<Connection> conn_;
    std::string error_;
    bool done_ = false;
    bool retryable_ = false;
    bool missedTable_ = false;
    bool committed_ = false;
    bool commitUnknown_ = false;
};

class Database {
public:
    // Errors by number, waits for a free connection and retries are counted in `metrics`
    // when given (one database per registry).
    explicit Database(Settings s, metrics::Registry* metrics = nullptr);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const Settings& settings() const { return settings_; }

    // Connects one connection and checks it with a ping. Returns "" or the error text.
    std::string ping();

    // Runs one statement on a pooled connection (prepared once per connection).
    Result exec(std::string_view query, const std::vector<Param>& params = {});
    template <class... A>
    Result execute(std::string_view query, A&&... args) {
        return exec(query, std::vector<Param>{Param(std::forward<A>(args))...});
    }
    // Runs a statement without preparing it (DDL, or statements the binary protocol cannot prepare).
    Result execText(std::string_view query);

    Tx begin();

    // Runs a unit of work in a transaction of its own and returns the unit's outcome. The
    // unit commits (tx.commit()) when its work is done; a unit that returns without
    // committing is rolled back. When the transaction was lost before it committed (see
    // Tx::retryable), it is rolled back and the whole unit runs again on a fresh transaction,
    // after a short random pause, up to kMaxAttempts runs; the last run's outcome is returned.
    // The unit must therefore change nothing outside the database.
    template <class Unit>
    auto transact(Unit&& unit) -> std::invoke_result_t<Unit&, Tx&> {
        for (int attempt = 1;; ++attempt) {
            {
                Tx tx = begin();
                auto outcome = unit(tx);
                if (!tx.retryable() || attempt == kMaxAttempts) return outcome;
            }  // rolled back here, its connection back in the pool
            pauseBeforeRetry(attempt);
        }
    }

    // Units of work and single statements run again after a conflict or a lost node so far.
    std::uint64_t retries() const { return retries_.load(std::memory_order_relaxed); }
    // Connections open (idle or in use) and in use now, for the metrics.
    struct PoolFigures {
        std::size_t open = 0;
        std::size_t inUse = 0;
    };
    PoolFigures pool();

private:
    friend class Tx;
    struct Node;
    // On failure returns null with the connection error in failure.
    std::unique_ptr<Connection> acquire(Result& failure);
    // Opens a connection on the first node that answers and is ready.
    std::unique_ptr<Connection> connect(Result& failure);
    void release(std::unique_ptr<Connection> conn);
    // One statement outside a transaction, prepared unless params is null.
    Result run(std::string_view query, const std::vector<Param>* params);
    // Counts a retry and sleeps a short random time that grows with the attempt.
    void pauseBeforeRetry(int attempt);
    void markDown(std::size_t node);

    Settings settings_;
    std::vector<Node> nodes_;  // guarded by mu_
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;  // connections in existence (idle or in use)
    std::atomic<std::uint64_t> retries_{0};
    // The database's metrics; none without a registry.
    metrics::Family<metrics::Counter>* errors_ = nullptr;
    metrics::Counter* poolWaits_ = nullptr;
    metrics::Counter* retried_ = nullptr;
};

}  // namespace pawlert::sql
