#pragma once
// One pooled MariaDB connection with its cache of prepared statements, and the error
// classification the pool and transactions share. Private to the database layer: only
// src/db's own units include it.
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

class Connection {
public:
    // Opens a connection to the node at `where` (index `node`) and runs the session's
    // statement; on failure returns null and fills failure. A cluster node that is not ready
    // fails with error 1047.
    // Its errors are counted by number in `errors`, when given.
    static std::unique_ptr<Connection> open(const Settings& s, const Address& where, std::size_t node,
                                            metrics::Family<metrics::Counter>* errors, Result& failure);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result exec(std::string_view query, const std::vector<Param>& params);
    Result execText(std::string_view query);
    // Pings the server; returns "" or the error text.
    std::string ping();

    // Whether an idle connection can be handed out: the server has not closed it, and
    // one idle for a while still answers a ping.
    bool usable(std::chrono::seconds pingAfterIdle);

    // The connection failed in a way that leaves it unusable.
    bool broken() const { return broken_; }
    void markBroken() { broken_ = true; }
    // The last failure happened before the statement could have run on the server.
    bool failedUnrun() const { return failedUnrun_; }
    void touch() { lastUsed_ = Clock::now(); }
    std::size_t node() const { return node_; }

private:
    Connection(MYSQL* m, std::size_t node, metrics::Family<metrics::Counter>* errors)
        : mysql_(m), node_(node), errors_(errors), lastUsed_(Clock::now()) {}
    // "" when the server serves requests: it is not a cluster node, or the node is ready.
    std::string ready();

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

    MYSQL_STMT* prepare(std::string_view query, Result& r);
    void closeStatements();
    bool run(MYSQL_STMT* st, const std::vector<Param>& params, Result& r);
    bool readRows(MYSQL_STMT* st, Result& r);
    void fail(Result& r, unsigned code, const char* state, const char* message, bool unrun);
    void failStmt(Result& r, MYSQL_STMT* st, bool unrun) {
        fail(r, mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st), unrun);
    }
    void failConn(Result& r) { fail(r, mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), false); }

    MYSQL* mysql_;
    std::size_t node_;
    metrics::Family<metrics::Counter>* errors_;
    Clock::time_point lastUsed_;
    bool broken_ = false;
    bool failedUnrun_ = false;
    std::unordered_map<std::string, MYSQL_STMT*, TextHash, std::equal_to<>> statements_;
    std::vector<MYSQL_BIND> paramBinds_;
    std::vector<MYSQL_TIME> paramTimes_;
    std::vector<MYSQL_BIND> resultBinds_;
    std::vector<Column> columns_;
};

}  // namespace pawlert::sql
