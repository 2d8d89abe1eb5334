#include "db/sql.hpp"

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
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/metrics.hpp"

namespace pawlert::sql {

namespace {

// Rows an UPDATE matched, from the server's "Rows matched: N  Changed: M ..." summary;
// for other statements the affected count.
std::uint64_t matchedRows(MYSQL* mysql, std::uint64_t affected) {
    const char* info = mysql_info(mysql);
    constexpr std::string_view prefix = "Rows matched: ";
    if (info == nullptr || std::string_view(info).substr(0, prefix.size()) != prefix) return affected;
    return std::strtoull(info + prefix.size(), nullptr, 10);
}

using Clock = std::chrono::steady_clock;

// MySQL 8 sends this error just before it closes a connection that sat idle too long.
constexpr unsigned kIdleTimeoutDisconnect = 4031;
// Statement caches larger than this are dropped so the server's prepared-statement
// limit is never reached by statements built with a varying text.
constexpr std::size_t kMaxCachedStatements = 256;
// Result buffers larger than this are not kept for the next statement.
constexpr std::size_t kMaxKeptBuffer = 1 << 20;
// A node that failed is passed over by new connections for this long.
constexpr std::chrono::seconds kNodeRestTime{5};
// The pause before a retry is drawn from 1 ms up to this, doubling from 4 ms per attempt.
constexpr std::chrono::milliseconds kMaxRetryPause{20};

ColumnNames columnNames(const MYSQL_FIELD* fields, unsigned n) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(n);
    for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
    return names;
}

std::string errorText(unsigned code, const char* state, const char* message) {
    return fmt::format("Error {} ({}): {}", code, state, message);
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

// Errors that end a transaction on the server without changing anything: a write conflict
// (a deadlock; a cluster's certification failure at commit) or a node that is not ready.
bool isConflict(unsigned code) { return code == ER_LOCK_DEADLOCK || code == ER_UNKNOWN_COM_ERROR; }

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

// Errors after which a cached statement must be prepared again: the server no longer
// knows it, or the table behind it changed its columns.
bool isStaleStatement(unsigned code) {
    return code == ER_NEED_REPREPARE || code == ER_UNKNOWN_STMT_HANDLER || code == CR_NEW_STMT_METADATA;
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Parses the whole of s as a number of type T.
template <class T>
bool parseNumber(std::string_view s, T& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

DateTime fromMysqlTime(const MYSQL_TIME& t) {
    return DateTime{int(t.year),   int(t.month),  int(t.day),        int(t.hour),
                    int(t.minute), int(t.second), int(t.second_part)};
}

// Reads "YYYY-MM-DD[ HH:MM:SS[.ffffff]]"; anything else gives the zero date-time.
DateTime parseDateTime(std::string_view s) {
    DateTime t;
    auto field = [&](std::size_t pos, std::size_t len, int& out) {
        return pos + len <= s.size() && parseNumber(s.substr(pos, len), out);
    };
    if (!field(0, 4, t.year) || s.size() < 10 || s[4] != '-' || s[7] != '-' || !field(5, 2, t.month) ||
        !field(8, 2, t.day))
        return {};
    if (s.size() == 10) return t;
    if (s.size() < 19 || s[13] != ':' || s[16] != ':' || !field(11, 2, t.hour) || !field(14, 2, t.minute) ||
        !field(17, 2, t.second))
        return {};
    if (s.size() > 19) {
        std::string_view frac = s.substr(20);
        if (s[19] != '.' || frac.empty() || frac.size() > 6 || !parseNumber(frac, t.micro)) return {};
        for (std::size_t i = frac.size(); i < 6; ++i) t.micro *= 10;
    }
    return t;
}

std::string formatDouble(double d) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, end);
}

}  // namespace

// ---- Row ----

std::size_t Row::index(std::string_view name) const {
    if (names_)
        for (std::size_t i = 0; i < names_->size(); ++i)
            if ((*names_)[i] == name) return i;
    throw std::out_of_range("sql: result has no column " + std::string(name));
}

bool Row::isNull(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(cell(i)); }

std::int64_t Row::i64(std::size_t i) const {
    const Cell& c = cell(i);
    if (auto* v = std::get_if<std::int64_t>(&c)) return *v;
    if (auto* v = std::get_if<std::uint64_t>(&c)) return std::int64_t(*v);
    if (auto* v = std::get_if<double>(&c)) return std::int64_t(*v);
    if (auto* v = std::get_if<std::string>(&c)) {
        std::int64_t n = 0;
        if (parseNumber(*v, n)) return n;
        double d = 0;
        return parseNumber(*v, d) ? std::int64_t(d) : 0;
    }
    return 0;
}

double Row::f64(std::size_t i) const {
    const Cell& c = cell(i);
    if (auto* v = std::get_if<double>(&c)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&c)) return double(*v);
    if (auto* v = std::get_if<std::uint64_t>(&c)) return double(*v);
    if (auto* v = std::get_if<std::string>(&c)) {
        double d = 0;
        return parseNumber(*v, d) ? d : 0;
    }
    return 0;
}

bool Row::boolean(std::size_t i) const {
    auto* v = std::get_if<std::string>(&cell(i));
    if (v && strcasecmp(v->c_str(), "true") == 0) return true;
    return f64(i) != 0;
}

std::string Row::str(std::size_t i) const {
    const Cell& c = cell(i);
    if (auto* v = std::get_if<std::string>(&c)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&c)) return std::to_string(*v);
    if (auto* v = std::get_if<std::uint64_t>(&c)) return std::to_string(*v);
    if (auto* v = std::get_if<double>(&c)) return formatDouble(*v);
    if (auto* t = std::get_if<DateTime>(&c)) return json::dateTimeText(*t);
    return {};
}

DateTime Row::time(std::size_t i) const {
    const Cell& c = cell(i);
    if (auto* t = std::get_if<DateTime>(&c)) return *t;
    if (auto* v = std::get_if<std::string>(&c)) return parseDateTime(*v);
    return {};
}

std::optional<std::int64_t> Row::optI64(std::size_t i) const {
    return isNull(i) ? std::nullopt : std::optional(i64(i));
}
std::optional<double> Row::optF64(std::size_t i) const { return isNull(i) ? std::nullopt : std::optional(f64(i)); }
std::optional<std::string> Row::optStr(std::size_t i) const { return isNull(i) ? std::nullopt : std::optional(str(i)); }
std::optional<DateTime> Row::optTime(std::size_t i) const { return isNull(i) ? std::nullopt : std::optional(time(i)); }

std::string nullScanError(std::size_t index, std::string_view name, std::string_view into) {
    std::string target = into.empty() ? std::string() : " to " + std::string(into);
    return fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL{} is unsupported", index, name,
                       target);
}

std::string Row::nullError(std::initializer_list<std::string_view> columns, std::string_view into) const {
    for (std::string_view name : columns)
        if (std::size_t i = index(name); isNull(i)) return nullScanError(i, name, into);
    return {};
}

// ---- parseAddress ----

namespace {

std::string parseOneAddress(std::string_view addr, Address& out) {
    if (addr.starts_with("unix(")) {
        if (!addr.ends_with(')') || addr.size() == 6) return fmt::format("invalid address \"{}\"", addr);
        out.unixSocket = std::string(addr.substr(5, addr.size() - 6));
        return {};
    }
    std::string_view host = addr, port;
    if (addr.starts_with('[')) {
        auto close = addr.find(']');
        if (close == std::string_view::npos) return fmt::format("invalid address \"{}\"", addr);
        host = addr.substr(1, close - 1);
        std::string_view rest = addr.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return fmt::format("invalid address \"{}\"", addr);
            port = rest.substr(1);
            if (port.empty()) return "invalid port \"\"";
        }
    } else if (auto colon = addr.find(':'); colon != std::string_view::npos && addr.rfind(':') == colon) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (port.empty()) return "invalid port \"\"";
    }
    unsigned number = 3306;
    if (!port.empty() && (!parseNumber(port, number) || number == 0 || number > 65535))
        return fmt::format("invalid port \"{}\"", port);
    out.host = host.empty() ? "127.0.0.1" : std::string(host);
    out.port = number;
    out.unixSocket.clear();
    return {};
}

}  // namespace

std::string parseAddress(std::string_view addr, Settings& out) {
    std::vector<Address> nodes;
    for (std::size_t start = 0;;) {
        std::size_t comma = addr.find(',', start);
        std::string_view one = addr.substr(start, comma == std::string_view::npos ? addr.npos : comma - start);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.empty() && addr.find(',') != std::string_view::npos) return fmt::format("invalid address \"{}\"", addr);
        if (std::string err = parseOneAddress(one, nodes.emplace_back()); !err.empty()) return err;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    out.host = nodes.front().host;
    out.port = nodes.front().port;
    out.unixSocket = nodes.front().unixSocket;
    out.moreNodes.assign(nodes.begin() + 1, nodes.end());
    return {};
}

// ---- Connection ----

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

std::unique_ptr<Connection> Connection::open(const Settings& s, const Address& where, std::size_t node,
                                             metrics::Family<metrics::Counter>* errors, Result& failure) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
        failure.errorCode = CR_OUT_OF_MEMORY;
        failure.error = errorText(CR_OUT_OF_MEMORY, "HY000", "MySQL client ran out of memory");
        return nullptr;
    }
    my_bool reconnect = 0;
    unsigned protocol = where.unixSocket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s.connectTimeoutSeconds);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s.readTimeoutSeconds);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s.writeTimeoutSeconds);
    const char* socket = where.unixSocket.empty() ? nullptr : where.unixSocket.c_str();
    const char* host = socket ? "localhost" : where.host.c_str();
    if (!mysql_real_connect(m, host, s.user.c_str(), s.password.c_str(), s.database.c_str(), where.port, socket, 0)) {
        failure.errorCode = mysql_errno(m);
        failure.error = errorText(failure.errorCode, mysql_sqlstate(m), mysql_error(m));
        mysql_close(m);
        return nullptr;
    }
    std::unique_ptr<Connection> conn(new Connection(m, node, errors));
    if (std::string notReady = conn->ready(); !notReady.empty()) {
        failure.errorCode = ER_UNKNOWN_COM_ERROR;
        failure.error = errorText(ER_UNKNOWN_COM_ERROR, "08S01", notReady.c_str());
        return nullptr;
    }
    if (!s.sessionInit.empty()) {
        if (Result init = conn->execText(s.sessionInit); !init) {
            failure = std::move(init);
            return nullptr;
        }
    }
    return conn;
}

std::string Connection::ready() {
    // A server that is no cluster node (MySQL, or MariaDB with wsrep_on OFF) is ready.
    Result on = execText("SHOW VARIABLES LIKE 'wsrep_on'");
    if (!on) return on.error;
    if (on.empty() || strcasecmp(on.rows[0].str(1).c_str(), "ON") != 0) return {};
    Result ready = execText("SHOW STATUS LIKE 'wsrep_ready'");
    if (!ready) return ready.error;
    if (!ready.empty() && strcasecmp(ready.rows[0].str(1).c_str(), "ON") == 0) return {};
    return "WSREP has not yet prepared node for application use";
}

Connection::~Connection() {
    closeStatements();
    mysql_close(mysql_);
}

void Connection::closeStatements() {
    for (auto& [text, st] : statements_) mysql_stmt_close(st);
    statements_.clear();
}

bool Connection::usable(std::chrono::seconds pingAfterIdle) {
    // Nothing is due from the server on an idle connection: readable data means it sent
    // a disconnect notice or closed the socket.
    pollfd p{int(mysql_get_socket(mysql_)), POLLIN, 0};
    if (p.fd < 0 || poll(&p, 1, 0) != 0) return false;
    if (Clock::now() - lastUsed_ < pingAfterIdle) return true;
    if (mysql_ping(mysql_) != 0) return false;
    touch();
    return true;
}

std::string Connection::ping() {
    touch();
    if (mysql_ping(mysql_) == 0) return {};
    Result r;
    failConn(r);
    return r.error;
}

void Connection::fail(Result& r, unsigned code, const char* state, const char* message, bool unrun) {
    if (errors_) errors_->with({std::to_string(code)}).inc();
    r.errorCode = code;
    r.error = errorText(code, state, message);
    r.rows.clear();
    if (isConnectionError(code)) broken_ = true;
    failedUnrun_ = unrun || code == CR_SERVER_GONE_ERROR;
}

MYSQL_STMT* Connection::prepare(std::string_view query, Result& r) {
    MYSQL_STMT* st = mysql_stmt_init(mysql_);
    if (!st) {
        failConn(r);
        return nullptr;
    }
    my_bool updateMaxLength = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    if (mysql_stmt_prepare(st, query.data(), query.size()) != 0) {
        failStmt(r, st, true);  // a statement that failed to prepare never ran
        mysql_stmt_close(st);
        return nullptr;
    }
    if (statements_.size() >= kMaxCachedStatements) closeStatements();
    statements_.emplace(std::string(query), st);
    return st;
}

Result Connection::exec(std::string_view query, const std::vector<Param>& params) {
    touch();
    failedUnrun_ = false;
    Result r;
    auto it = statements_.find(query);
    MYSQL_STMT* st = it != statements_.end() ? it->second : prepare(query, r);
    if (!st) return r;
    if (run(st, params, r) || !isStaleStatement(r.errorCode) || it == statements_.end()) return r;

    // The server no longer knows the cached statement: prepare it again, once.
    mysql_stmt_close(st);
    statements_.erase(it);
    r = Result{};
    if ((st = prepare(query, r))) run(st, params, r);
    return r;
}

bool Connection::run(MYSQL_STMT* st, const std::vector<Param>& params, Result& r) {
    unsigned long expected = mysql_stmt_param_count(st);
    if (expected != params.size()) {
        r.error = fmt::format("sql: expected {} arguments, got {}", expected, params.size());
        return false;
    }
    if (!params.empty()) {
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
                        b.buffer = const_cast<std::int64_t*>(&v);
                    } else if constexpr (std::is_same_v<T, double>) {
                        b.buffer_type = MYSQL_TYPE_DOUBLE;
                        b.buffer = const_cast<double*>(&v);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        b.buffer_type = MYSQL_TYPE_STRING;
                        b.buffer = const_cast<char*>(v.data());
                        b.buffer_length = v.size();
                        b.length = &b.buffer_length;
                    } else {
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
        if (mysql_stmt_bind_param(st, paramBinds_.data())) {
            failStmt(r, st, true);
            return false;
        }
    }
    if (mysql_stmt_execute(st) != 0) {
        failStmt(r, st, false);
        return false;
    }
    if (mysql_stmt_field_count(st) == 0) {
        r.affected = mysql_stmt_affected_rows(st);
        r.insertId = mysql_stmt_insert_id(st);
        r.matched = matchedRows(mysql_, r.affected);
        return true;
    }
    bool ok = readRows(st, r);
    mysql_stmt_free_result(st);
    return ok;
}

bool Connection::readRows(MYSQL_STMT* st, Result& r) {
    if (mysql_stmt_store_result(st) != 0) {
        failStmt(r, st, false);
        return false;
    }
    // Read after storing the rows, so max_length holds the longest value of each column.
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) {
        failStmt(r, st, false);
        return false;
    }
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns_.resize(n);
    resultBinds_.assign(n, MYSQL_BIND{});
    for (unsigned i = 0; i < n; ++i) {
        Column& c = columns_[i];
        MYSQL_BIND& b = resultBinds_[i];
        b.is_null = &c.isNull;
        b.error = &c.error;
        b.length = &c.length;
        c.isUnsigned = fields[i].flags & UNSIGNED_FLAG;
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
                if (c.text.capacity() > kMaxKeptBuffer && fields[i].max_length <= kMaxKeptBuffer)
                    std::string().swap(c.text);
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

    r.rows.reserve(mysql_stmt_num_rows(st));
    std::string longer;  // a value that did not fit its buffer
    int rc;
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
                    if (c.length <= c.text.size()) {
                        cells.emplace_back(std::string(c.text.data(), c.length));
                        break;
                    }
                    longer.resize(c.length);
                    MYSQL_BIND b = resultBinds_[i];
                    b.buffer = longer.data();
                    b.buffer_length = longer.size();
                    if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) {
                        failStmt(r, st, false);
                        return false;
                    }
                    cells.emplace_back(longer);
                }
            }
        }
        r.rows.emplace_back(std::move(cells), r.columns);
    }
    if (rc == 1) {
        failStmt(r, st, false);
        return false;
    }
    return true;
}

Result Connection::execText(std::string_view query) {
    touch();
    failedUnrun_ = false;
    Result r;
    if (mysql_real_query(mysql_, query.data(), query.size()) != 0) {
        failConn(r);
        return r;
    }
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (!res) {
        if (mysql_field_count(mysql_) != 0) {
            failConn(r);
            return r;
        }
        r.affected = mysql_affected_rows(mysql_);
        r.insertId = mysql_insert_id(mysql_);
        r.matched = matchedRows(mysql_, r.affected);
        return r;
    }
    const unsigned n = mysql_num_fields(res);
    r.columns = columnNames(mysql_fetch_fields(res), n);
    r.rows.reserve(mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<Cell> cells;
        cells.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            if (row[i])
                cells.emplace_back(std::string(row[i], lengths[i]));
            else
                cells.emplace_back(nullptr);
        }
        r.rows.emplace_back(std::move(cells), r.columns);
    }
    mysql_free_result(res);
    return r;
}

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
      committed_(o.committed_) {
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
