/*
 * Holds the blocking-API parts that connections share: handle setup, error formatting and
 * bookkeeping, a per-connection cache of prepared statements keyed by query text, parameter
 * binding, and turning binary and text result sets into Result rows. Every statement error passes
 * through fail. It counts the error, formats the text, clears the rows, sets broken_ for
 * connection-level codes and records whether the statement could have run. Parameter buffers
 * (paramBinds_, paramTimes_) and result buffers (columns_, resultBinds_) are members reused from
 * one statement to the next.
 */
#include "db/connection.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "core/metrics.hpp"

namespace pawlert::sql {

namespace {

// Rows an UPDATE matched, from the server's "Rows matched: N  Changed: M ..." summary;
// for other statements the affected count.
std::uint64_t matchedRows(MYSQL* mysql, std::uint64_t affected) {
    // mysql_info is null when the server sent no summary, and then the affected count stands. For
    // "Rows matched: 3  Changed: 1" strtoull reads 3 and stops at the space.
    const char* info = mysql_info(mysql);
    constexpr std::string_view prefix = "Rows matched: ";
    if (info == nullptr || std::string_view(info).substr(0, prefix.size()) != prefix) return affected;
    return std::strtoull(info + prefix.size(), nullptr, 10);
}

// MySQL 8 sends this error just before it closes a connection that sat idle too long.
constexpr unsigned kIdleTimeoutDisconnect = 4031;
// Statement caches larger than this are dropped so the server's prepared-statement
// limit is never reached by statements built with a varying text.
constexpr std::size_t kMaxCachedStatements = 256;
// Result buffers larger than this are not kept for the next statement.
constexpr std::size_t kMaxKeptBuffer = 1 << 20;
// Builds one shared vector of names that every row of the result refers to, instead of one copy
// per row.
ColumnNames columnNames(const MYSQL_FIELD* fields, unsigned n) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(n);
    for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
    return names;
}

// Errors after which the connection cannot be used any more.
bool isConnectionError(unsigned code) {
    switch (code) {
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_COMMANDS_OUT_OF_SYNC:
        case CR_SERVER_LOST_EXTENDED:
        case ER_SERVER_SHUTDOWN:
        case ER_CONNECTION_KILLED:
        case kIdleTimeoutDisconnect:
        case ER_UNKNOWN_COM_ERROR:  // a cluster node that is not ready serves nothing
            return true;
        default:
            return false;
    }
}

// Errors after which a cached statement must be prepared again: the server no longer
// knows it, or the table behind it changed its columns.
bool isStaleStatement(unsigned code) {
    return code == ER_NEED_REPREPARE || code == ER_UNKNOWN_STMT_HANDLER || code == CR_NEW_STMT_METADATA;
}

// second_part holds the microseconds, which bindParams fills from micro.
DateTime fromMysqlTime(const MYSQL_TIME& t) {
    return DateTime{int(t.year),   int(t.month),  int(t.day),        int(t.hour),
                    int(t.minute), int(t.second), int(t.second_part)};
}

}  // namespace

// The not-ready-node code is also a connection error in isConnectionError, so such a conflict
// breaks the connection as well.
bool isConflict(unsigned code) { return code == ER_LOCK_DEADLOCK || code == ER_UNKNOWN_COM_ERROR; }

// For example, code 1234, state "HY000" and message "x" give "Error 1234 (HY000): x".
std::string errorText(unsigned code, const char* state, const char* message) {
    return fmt::format("Error {} ({}): {}", code, state, message);
}

// ---- ConnectionCore ----

MYSQL* ConnectionCore::newHandle(const Settings& s, const Address& where, Result& failure) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
        outOfMemory(failure);
        return nullptr;
    }
    // Reconnect is off, so a lost connection surfaces as an error code that fail can mark as
    // broken.
    my_bool reconnect = 0;
    // The protocol follows the address: TCP unless a socket path is given, even when the host is
    // "localhost".
    unsigned protocol = where.unixSocket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s.connectTimeoutSeconds);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s.readTimeoutSeconds);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s.writeTimeoutSeconds);
    return m;
}

void ConnectionCore::outOfMemory(Result& failure) {
    failure.errorCode = CR_OUT_OF_MEMORY;
    failure.error = errorText(CR_OUT_OF_MEMORY, "HY000", "MySQL client ran out of memory");
}

void ConnectionCore::connectFailed(MYSQL* m, Result& failure) {
    failure.errorCode = mysql_errno(m);
    failure.error = errorText(failure.errorCode, mysql_sqlstate(m), mysql_error(m));
    // The handle is closed only after its error text and state have been copied, since both are
    // read from it.
    mysql_close(m);
}

// A server that is no cluster node (MySQL, or MariaDB with wsrep_on OFF) is ready.
bool ConnectionCore::answersOn(const Result& answer) {
    // Compares the second column (index 1) of the first row with "ON", ignoring case; an empty
    // result counts as not ON.
    return !answer.empty() && strcasecmp(answer.rows[0].str(1).c_str(), "ON") == 0;
}

std::string ConnectionCore::notReady(const Result& answer) {
    if (!answer) return answer.error;
    if (answersOn(answer)) return {};
    return "WSREP has not yet prepared node for application use";
}

void ConnectionCore::notReadyFailure(const std::string& why, Result& failure) {
    failure.errorCode = ER_UNKNOWN_COM_ERROR;
    // ER_UNKNOWN_COM_ERROR makes this failure both a connection error and a conflict.
    failure.error = errorText(ER_UNKNOWN_COM_ERROR, "08S01", why.c_str());
}

ConnectionCore::~ConnectionCore() {
    // Statements are closed before the handle they were made on.
    closeStatements();
    mysql_close(mysql_);
}

void ConnectionCore::closeStatements() {
    for (auto& [text, st] : statements_) mysql_stmt_close(st);
    statements_.clear();
}

MYSQL_STMT* ConnectionCore::cached(std::string_view query) const {
    auto it = statements_.find(query);
    return it == statements_.end() ? nullptr : it->second;
}

MYSQL_STMT* ConnectionCore::newStatement(Result& r) {
    MYSQL_STMT* st = mysql_stmt_init(mysql_);
    if (!st) {
        failConn(r);
        return nullptr;
    }
    // This makes storing the result fill in each field's max_length, which readRows uses to size
    // text buffers.
    my_bool updateMaxLength = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    return st;
}

bool ConnectionCore::keepPrepared(std::string_view query, MYSQL_STMT* st, int rc, Result& r) {
    if (rc != 0) {
        failStmt(r, st, true);  // a statement that failed to prepare never ran
        mysql_stmt_close(st);
        return false;
    }
    // At the limit the whole cache is closed rather than a single entry being evicted. Dropped
    // statements are prepared again when next used.
    if (statements_.size() >= kMaxCachedStatements) closeStatements();
    statements_.emplace(std::string(query), st);
    return true;
}

void ConnectionCore::forget(std::string_view query) {
    auto it = statements_.find(query);
    if (it == statements_.end()) return;
    mysql_stmt_close(it->second);
    statements_.erase(it);
}

bool ConnectionCore::isStale(const Result& r) { return isStaleStatement(r.errorCode); }

void ConnectionCore::fail(Result& r, unsigned code, const char* state, const char* message, bool unrun) {
    // Each error is counted under a label holding its code as decimal text.
    if (errors_) errors_->with({std::to_string(code)}).inc();
    r.errorCode = code;
    r.error = errorText(code, state, message);
    r.rows.clear();
    // broken_ is only set here, never cleared, so a later success leaves a broken connection
    // broken.
    if (isConnectionError(code)) broken_ = true;
    // Overwritten on every failure: true when the caller says the statement never ran, and also
    // for CR_SERVER_GONE_ERROR.
    failedUnrun_ = unrun || code == CR_SERVER_GONE_ERROR;
}

bool ConnectionCore::bindParams(MYSQL_STMT* st, const std::vector<Param>& params, Result& r) {
    unsigned long expected = mysql_stmt_param_count(st);
    // A count mismatch sets only the error text, not errorCode, and is neither counted nor marks
    // anything broken.
    if (expected != params.size()) {
        r.error = fmt::format("sql: expected {} arguments, got {}", expected, params.size());
        return false;
    }
    if (!params.empty()) {
        // assign zeroes every bind, so fields a type leaves unset, such as is_null, start at zero
        // for each statement.
        paramBinds_.assign(params.size(), MYSQL_BIND{});
        paramTimes_.resize(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = paramBinds_[i];
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>) {
                        b.buffer_type = MYSQL_TYPE_NULL;
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        b.buffer_type = MYSQL_TYPE_LONGLONG;
                        // The bind points into params itself, which is why params must outlive the
                        // execute. The const_cast only suits the C API's non-const pointer.
                        b.buffer = const_cast<std::int64_t*>(&v);
                    } else if constexpr (std::is_same_v<T, double>) {
                        b.buffer_type = MYSQL_TYPE_DOUBLE;
                        b.buffer = const_cast<double*>(&v);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        b.buffer_type = MYSQL_TYPE_STRING;
                        b.buffer = const_cast<char*>(v.data());
                        b.buffer_length = v.size();
                        // length points at buffer_length inside the same bind, which stays in
                        // paramBinds_ while the statement runs.
                        b.length = &b.buffer_length;
                    } else {
                        // A DateTime is converted into paramTimes_[i], a member, so the MYSQL_TIME
                        // outlives this lambda.
                        MYSQL_TIME& t = paramTimes_[i];
                        t = MYSQL_TIME{};
                        t.year = unsigned(v.year);
                        t.month = unsigned(v.month);
                        t.day = unsigned(v.day);
                        t.hour = unsigned(v.hour);
                        t.minute = unsigned(v.minute);
                        t.second = unsigned(v.second);
                        t.second_part = unsigned(v.micro);
                        t.time_type = MYSQL_TIMESTAMP_DATETIME;
                        b.buffer_type = MYSQL_TYPE_DATETIME;
                        b.buffer = &t;
                    }
                },
                params[i].v);
        }
        // A bind failure happens before anything is sent, so it is recorded as unrun.
        if (mysql_stmt_bind_param(st, paramBinds_.data())) {
            failStmt(r, st, true);
            return false;
        }
    }
    return true;
}

bool ConnectionCore::finishWithoutRows(MYSQL_STMT* st, Result& r) {
    // No result columns means the statement returns no rows; its counts are taken here and the
    // caller skips storing.
    if (mysql_stmt_field_count(st) != 0) return false;
    r.affected = mysql_stmt_affected_rows(st);
    r.insertId = mysql_stmt_insert_id(st);
    r.matched = matchedRows(mysql_, r.affected);
    return true;
}

bool ConnectionCore::readStoredRows(MYSQL_STMT* st, Result& r) {
    bool ok = readRows(st, r);
    mysql_stmt_free_result(st);
    return ok;
}

bool ConnectionCore::readRows(MYSQL_STMT* st, Result& r) {
    // Read after storing the rows, so max_length holds the longest value of each column.
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) {
        failStmt(r, st, false);
        return false;
    }
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // Both vectors are reused between statements. assign resets every bind, while each column
    // keeps its text buffer.
    columns_.resize(n);
    resultBinds_.assign(n, MYSQL_BIND{});
    for (unsigned i = 0; i < n; ++i) {
        Column& c = columns_[i];
        MYSQL_BIND& b = resultBinds_[i];
        b.is_null = &c.isNull;
        b.error = &c.error;
        b.length = &c.length;
        c.isUnsigned = fields[i].flags & UNSIGNED_FLAG;
        // Integer types are fetched as 64-bit, floating types as double, date types as MYSQL_TIME,
        // and everything else as text.
        switch (fields[i].type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_LONGLONG:
            case MYSQL_TYPE_YEAR:
                c.kind = Column::Kind::Int;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &c.i;
                b.is_unsigned = c.isUnsigned;
                break;
            case MYSQL_TYPE_FLOAT:
            case MYSQL_TYPE_DOUBLE:
                c.kind = Column::Kind::Double;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &c.d;
                break;
            case MYSQL_TYPE_DATE:
            case MYSQL_TYPE_DATETIME:
            case MYSQL_TYPE_TIMESTAMP:
            case MYSQL_TYPE_NEWDATE:
                c.kind = Column::Kind::Time;
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &c.t;
                break;
            default:  // text, blobs, DECIMAL (exact text), TIME, BIT, ENUM, JSON
                c.kind = Column::Kind::Text;
                // A text buffer over 1 MiB is released once the column's longest value no longer
                // needs it. For example, capacity 4 MiB with max_length 100 gives a fresh 100-byte
                // buffer.
                if (c.text.capacity() > kMaxKeptBuffer && fields[i].max_length <= kMaxKeptBuffer)
                    std::string().swap(c.text);
                // A max_length of 0 still yields a 1-byte buffer.
                c.text.resize(std::max<std::size_t>(fields[i].max_length, 1));
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = c.text.data();
                b.buffer_length = c.text.size();
        }
    }
    r.columns = columnNames(fields, n);
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st, resultBinds_.data())) {
        failStmt(r, st, false);
        return false;
    }

    // The row count is known because the rows were stored before this read.
    r.rows.reserve(mysql_stmt_num_rows(st));
    std::string longer;  // a value that did not fit its buffer
    int rc;
    // MYSQL_DATA_TRUNCATED is accepted because a text value longer than its buffer is fetched
    // again below.
    while ((rc = mysql_stmt_fetch(st)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
        std::vector<Cell> cells;
        cells.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            Column& c = columns_[i];
            if (c.isNull) {
                cells.emplace_back(nullptr);
                continue;
            }
            switch (c.kind) {
                case Column::Kind::Int:
                    // Unsigned values above INT64_MAX come out as uint64_t. For example,
                    // 18446744073709551615 arrives as -1 in c.i and is emitted as the unsigned
                    // value.
                    if (c.isUnsigned && std::uint64_t(c.i) > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                        cells.emplace_back(std::uint64_t(c.i));
                    else
                        cells.emplace_back(c.i);
                    break;
                case Column::Kind::Double:
                    cells.emplace_back(c.d);
                    break;
                case Column::Kind::Time:
                    cells.emplace_back(fromMysqlTime(c.t));
                    break;
                case Column::Kind::Text: {
                    // c.length is the full value length; when it exceeds the buffer, the value was
                    // cut off.
                    if (c.length <= c.text.size()) {
                        cells.emplace_back(std::string(c.text.data(), c.length));
                        break;
                    }
                    longer.resize(c.length);
                    // A copy of the column's bind is pointed at longer, so the bind used for the
                    // next row keeps its normal buffer.
                    MYSQL_BIND b = resultBinds_[i];
                    b.buffer = longer.data();
                    b.buffer_length = longer.size();
                    if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) {
                        failStmt(r, st, false);
                        return false;
                    }
                    // longer is copied rather than moved, so its capacity is reused for the next
                    // long value.
                    cells.emplace_back(longer);
                }
            }
        }
        r.rows.emplace_back(std::move(cells), r.columns);
    }
    // 1 means a fetch error. Any other value that ends the loop is taken as the normal end of the
    // rows.
    if (rc == 1) {
        failStmt(r, st, false);
        return false;
    }
    return true;
}

void ConnectionCore::readTextResult(MYSQL_RES* res, Result& r) {
    if (!res) {
        // No result set with a non-zero field count means storing the rows failed. Zero means the
        // statement produced no rows.
        if (mysql_field_count(mysql_) != 0) {
            failConn(r);
            return;
        }
        r.affected = mysql_affected_rows(mysql_);
        r.insertId = mysql_insert_id(mysql_);
        r.matched = matchedRows(mysql_, r.affected);
        return;
    }
    const unsigned n = mysql_num_fields(res);
    r.columns = columnNames(mysql_fetch_fields(res), n);
    r.rows.reserve(mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<Cell> cells;
        cells.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            // A null pointer is SQL NULL. Other values keep the lengths from mysql_fetch_lengths,
            // so embedded zero bytes survive.
            if (row[i])
                cells.emplace_back(std::string(row[i], lengths[i]));
            else
                cells.emplace_back(nullptr);
        }
        r.rows.emplace_back(std::move(cells), r.columns);
    }
    mysql_free_result(res);
}


}  // namespace pawlert::sql
