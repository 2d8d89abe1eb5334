#pragma once
// What every MariaDB connection shares (its cache of prepared statements, binding, reading
// rows) and the error classification the pool and transactions share. Private to the
// database layer: only src/db's own units include it.
#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sql.hpp"

namespace pawlert::sql {

using Clock = std::chrono::steady_clock;

// Errors that end a transaction on the server without changing anything: a write conflict
// (a deadlock; a cluster's certification failure at commit) or a node that is not ready.
bool isConflict(unsigned code);

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Error text in the driver's form: "Error 1062 (23000): Duplicate entry ...".
std::string errorText(unsigned code, const char* state, const char* message);

// What a connection is made of: the handle and its error
// accounting, the statement cache, binding parameters, and reading stored results into
// rows. Everything here works on client memory only, except where a comment says otherwise.
class ConnectionCore {
public:
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // The connection failed in a way that leaves it unusable.
    bool broken() const { return broken_; }
    void markBroken() { broken_ = true; }
    // The last failure happened before the statement could have run on the server.
    bool failedUnrun() const { return failedUnrun_; }

    // A handle with the options of every connection of `s` to `where` (character set,
    // protocol, time-outs, no reconnect); null with failure filled when out of memory.
    static MYSQL* newHandle(const Settings& s, const Address& where, Result& failure);
    // Fills failure with the client's out-of-memory error.
    static void outOfMemory(Result& failure);
    // Fills failure with the connect error of m and closes it.
    static void connectFailed(MYSQL* m, Result& failure);
    // The readiness check of a cluster node: the first statement answers ON on a cluster
    // node (answersOn); then notReady reads the second's answer ("" when the node is ready).
    static constexpr const char* kClusterNodeQuery = "SHOW VARIABLES LIKE 'wsrep_on'";
    static constexpr const char* kNodeReadyQuery = "SHOW STATUS LIKE 'wsrep_ready'";
    static bool answersOn(const Result& answer);
    static std::string notReady(const Result& answer);
    // The failure of a node that is not ready, as Connection::open reports it.
    static void notReadyFailure(const std::string& why, Result& failure);

protected:
    ConnectionCore(MYSQL* m, metrics::Family<metrics::Counter>* errors) : mysql_(m), errors_(errors) {}
    ~ConnectionCore();  // closes the statements and the connection (network writes)

    // One result column's fetch buffer, reused across statements.
    struct Column {
        enum class Kind { Int, Double, Time, Text } kind = Kind::Text;
        bool isUnsigned = false;
        std::int64_t i = 0;
        double d = 0;
        MYSQL_TIME t{};
        std::string text;
        my_bool isNull = 0;
        my_bool error = 0;
        unsigned long length = 0;
    };

    // Starts a statement: clears the last failure's state.
    void startStatement() { failedUnrun_ = false; }
    // The cached statement of query, or null.
    MYSQL_STMT* cached(std::string_view query) const;
    // A new statement handle; null with r filled on failure.
    MYSQL_STMT* newStatement(Result& r);
    // After mysql_stmt_prepare returned rc: caches st, or fills r and closes it.
    bool keepPrepared(std::string_view query, MYSQL_STMT* st, int rc, Result& r);
    // Drops a cached statement the server no longer knows.
    void forget(std::string_view query);
    void closeStatements();
    // Whether a failed run of a cached statement is worth a new prepare.
    static bool isStale(const Result& r);
    // Binds params to st; false with r filled on failure.
    bool bindParams(MYSQL_STMT* st, const std::vector<Param>& params, Result& r);
    // After a successful execute: a statement without rows gets its counts and true;
    // one with rows returns false and its result must be stored and read.
    bool finishWithoutRows(MYSQL_STMT* st, Result& r);
    // Reads the stored result of st into r and frees it; false with r filled on failure.
    bool readStoredRows(MYSQL_STMT* st, Result& r);
    // Reads what the text protocol's mysql_store_result returned (null: no rows, or a failure).
    void readTextResult(MYSQL_RES* res, Result& r);

    void fail(Result& r, unsigned code, const char* state, const char* message, bool unrun);
    void failStmt(Result& r, MYSQL_STMT* st, bool unrun) {
        fail(r, mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st), unrun);
    }
    void failConn(Result& r) { fail(r, mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), false); }

    MYSQL* mysql_;

private:
    bool readRows(MYSQL_STMT* st, Result& r);

    metrics::Family<metrics::Counter>* errors_;
    bool broken_ = false;
    bool failedUnrun_ = false;
    std::unordered_map<std::string, MYSQL_STMT*, TextHash, std::equal_to<>> statements_;
    std::vector<MYSQL_BIND> paramBinds_;
    std::vector<MYSQL_TIME> paramTimes_;
    std::vector<MYSQL_BIND> resultBinds_;
    std::vector<Column> columns_;
};

}  // namespace pawlert::sql
