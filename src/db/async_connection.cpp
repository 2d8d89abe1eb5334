/*
 * Drives Connector/C's non-blocking calls from coroutines. Each *_start call returns the
 * MYSQL_WAIT_* bits it still needs; drive awaits the socket through waitFor and Waiting, then
 * calls the matching *_cont until those bits are zero. Impl adds these round-trips to
 * ConnectionCore, which owns the handle, the statement cache and the error bookkeeping.
 * AsyncConnection::connect builds a handle, checks cluster readiness and runs the session
 * statement before installing Impl. Until that happens, every call returns a not-connected result
 * without contacting the server.
 */
#include "db/async_connection.hpp"

#include <mysql.h>
#include <poll.h>

#include "db/connection.hpp"

namespace pawlert::sql {

namespace {

// How a connection waits: on its socket kept registered with the loop once connected, else
// (connecting, or a socket the library has replaced) through the waiter each time.
struct Waiting {
    core::FdWaiter& waiter;
    // Null while connecting; otherwise it points at the registration owned by Impl::kept_.
    core::FdWaiter::Kept* kept = nullptr;

    core::Task<core::FdReady> wait(MYSQL* m, bool read, bool write, std::chrono::milliseconds timeout) const {
        const int fd = int(mysql_get_socket(m));
        // The kept registration is used only for the fd it was made for; any other socket gets a
        // one-off wait.
        if (kept && kept->fd() == fd) return kept->wait(read, write, timeout);
        return waiter.wait(fd, read, write, timeout);
    }
};

// Waits for what a non-blocking call asked for (status: MYSQL_WAIT_* bits) and returns the
// status to continue it with.
core::Task<int> waitFor(MYSQL* m, Waiting how, int status) {
    std::chrono::milliseconds timeout = core::FdWaiter::kForever;
    // Without MYSQL_WAIT_TIMEOUT the wait has no limit. With it, the library's remaining time in
    // milliseconds applies.
    if (status & MYSQL_WAIT_TIMEOUT) timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    // An exception wait is served by waiting for readability, since the waiter takes only read and
    // write.
    const bool read = status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
    const bool write = status & MYSQL_WAIT_WRITE;
    core::FdReady ready = co_await how.wait(m, read, write, timeout);
    int next = 0;
    // Only the bits that were asked for are returned. For example, status READ|TIMEOUT with
    // ready.read gives READ.
    if (ready.read) next |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
    if (ready.write) next |= MYSQL_WAIT_WRITE;
    // TIMEOUT is reported only when nothing became ready, so a ready socket takes precedence over
    // an expired timer.
    if (next == 0 && ready.timedOut) next = MYSQL_WAIT_TIMEOUT;
    co_return next;
}

// Runs one call of the non-blocking API: start() begins it, cont(status) goes on after
// each wait, both returning the MYSQL_WAIT_* bits still needed (0: done).
template <class Start, class Cont>
core::Task<void> drive(MYSQL* m, Waiting how, Start start, Cont cont) {
    // A call that finishes at once returns 0 and needs no wait at all.
    int status = start();
    while (status != 0) {
        int ready = co_await waitFor(m, how, status);
        status = cont(ready);
    }
}

}  // namespace

class AsyncConnection::Impl : public ConnectionCore {
public:
    // The socket is kept registered with the waiter from now on; the handle goes before the
    // connection is closed (members before the base).
    Impl(MYSQL* m, core::FdWaiter& waiter, metrics::Family<metrics::Counter>* errors)
        : ConnectionCore(m, errors), kept_(waiter.keep(int(mysql_get_socket(m)))), waiting_{waiter, kept_.get()} {}

    // A cached statement skips the prepare round-trip. Only a cached statement that fails as stale
    // is retried, and only once.
    core::Task<Result> exec(std::string_view query, const std::vector<Param>& params) {
        startStatement();
        Result r;
        MYSQL_STMT* st = cached(query);
        const bool wasCached = st;
        if (!st) st = co_await prepare(query, r);
        if (!st) co_return r;
        const bool ok = co_await run(st, params, r);
        // Preparing again cannot help a statement that was just prepared, so its stale error is
        // returned as is.
        if (ok || !isStale(r) || !wasCached) co_return r;

        // The server no longer knows the cached statement: prepare it again, once.
        forget(query);
        // The result is reset so the failed attempt's error and counts do not carry into the
        // retry.
        r = Result{};
        st = co_await prepare(query, r);
        if (st) co_await run(st, params, r);
        co_return r;
    }

    core::Task<Result> execText(std::string_view query) {
        startStatement();
        Result r;
        int rc = 0;
        co_await drive(
            mysql_, waiting_, [&] { return mysql_real_query_start(&rc, mysql_, query.data(), query.size()); },
            [&](int status) { return mysql_real_query_cont(&rc, mysql_, status); });
        // A failed query leaves no result to store, so the connection's error is reported at once.
        if (rc != 0) {
            failConn(r);
            co_return r;
        }
        // A null result after storing means either a statement without rows or a failed fetch;
        // readTextResult tells them apart by the field count.
        MYSQL_RES* res = nullptr;
        co_await drive(
            mysql_, waiting_, [&] { return mysql_store_result_start(&res, mysql_); },
            [&](int status) { return mysql_store_result_cont(&res, mysql_, status); });
        readTextResult(res, r);
        co_return r;
    }

    // COMMIT (commit true) or ROLLBACK.
    core::Task<Result> end(bool commit) {
        startStatement();
        Result r;
        my_bool failed = 0;
        if (commit)
            co_await drive(
                mysql_, waiting_, [&] { return mysql_commit_start(&failed, mysql_); },
                [&](int status) { return mysql_commit_cont(&failed, mysql_, status); });
        else
            co_await drive(
                mysql_, waiting_, [&] { return mysql_rollback_start(&failed, mysql_); },
                [&](int status) { return mysql_rollback_cont(&failed, mysql_, status); });
        // commit and rollback report only a flag, so the error text and code are taken from the
        // connection.
        if (failed) failConn(r);
        co_return r;
    }

    core::Task<std::string> ping() {
        int rc = 0;
        co_await drive(
            mysql_, waiting_, [&] { return mysql_ping_start(&rc, mysql_); },
            [&](int status) { return mysql_ping_cont(&rc, mysql_, status); });
        if (rc == 0) co_return std::string();
        Result r;
        failConn(r);
        // A failed ping marks the connection broken whatever the error code, not only for
        // connection-level codes.
        markBroken();
        co_return r.error;
    }

    bool idleOpen() const {
        // A zero-timeout poll returning 0 means nothing is waiting to be read: no data and no end
        // of stream. A readable socket, a poll error or a negative fd all count as not open.
        pollfd p{int(mysql_get_socket(mysql_)), POLLIN, 0};
        return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
    }

private:
    core::Task<MYSQL_STMT*> prepare(std::string_view query, Result& r) {
        MYSQL_STMT* st = newStatement(r);
        if (!st) co_return nullptr;
        int rc = 0;
        co_await drive(
            mysql_, waiting_, [&] { return mysql_stmt_prepare_start(&rc, st, query.data(), query.size()); },
            [&](int status) { return mysql_stmt_prepare_cont(&rc, st, status); });
        // keepPrepared either caches st or closes it after filling r, so a null return leaves
        // nothing to free.
        co_return keepPrepared(query, st, rc, r) ? st : nullptr;
    }

    core::Task<bool> run(MYSQL_STMT* st, const std::vector<Param>& params, Result& r) {
        // A parameter count mismatch fails before anything is sent to the server.
        if (!bindParams(st, params, r)) co_return false;
        int rc = 0;
        co_await drive(
            mysql_, waiting_, [&] { return mysql_stmt_execute_start(&rc, st); },
            [&](int status) { return mysql_stmt_execute_cont(&rc, st, status); });
        if (rc != 0) {
            failStmt(r, st, false);
            co_return false;
        }
        // Statements without a result set finish here with their counts and skip storing.
        if (finishWithoutRows(st, r)) co_return true;
        // Once the rows are stored, reading them (fetch) works on client memory only.
        co_await drive(
            mysql_, waiting_, [&] { return mysql_stmt_store_result_start(&rc, st); },
            [&](int status) { return mysql_stmt_store_result_cont(&rc, st, status); });
        if (rc != 0) {
            failStmt(r, st, false);
            co_return false;
        }
        // readStoredRows frees the stored result whatever the outcome of reading it.
        co_return readStoredRows(st, r);
    }

    std::unique_ptr<core::FdWaiter::Kept> kept_;
    // Initialised after kept_ because of declaration order, so kept_.get() is already valid in the
    // constructor.
    Waiting waiting_;
};

AsyncConnection::AsyncConnection(core::FdWaiter& waiter, metrics::Family<metrics::Counter>* errors)
    : waiter_(waiter), errors_(errors) {}

AsyncConnection::~AsyncConnection() = default;

bool AsyncConnection::connected() const { return bool(impl_); }
bool AsyncConnection::broken() const { return !impl_ || impl_->broken(); }
bool AsyncConnection::failedUnrun() const { return !impl_ || impl_->failedUnrun(); }
void AsyncConnection::markBroken() {
    if (impl_) impl_->markBroken();
}
bool AsyncConnection::idleOpen() const { return impl_ && !impl_->broken() && impl_->idleOpen(); }


core::Task<Result> AsyncConnection::connect(Settings s, Address where) {
    // Any earlier connection is dropped first, so a failed connect leaves connected() false.
    impl_.reset();
    Result failure;
    MYSQL* m = ConnectionCore::newHandle(s, where, failure);
    if (!m) co_return failure;
    // Non-blocking mode is set before connecting. On failure the handle is closed here, since no
    // Impl owns it yet.
    if (mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr) != 0) {  // its context could not be allocated
        mysql_close(m);
        ConnectionCore::outOfMemory(failure);
        co_return failure;
    }
    const char* socket = where.unixSocket.empty() ? nullptr : where.unixSocket.c_str();
    // With a socket path the host is "localhost", and the protocol option set in newHandle selects
    // the socket.
    const char* host = socket ? "localhost" : where.host.c_str();
    MYSQL* connected = nullptr;
    const Waiting connecting{waiter_};  // not kept yet: a connect may try several sockets
    co_await drive(
        m, connecting,
        [&] {
            return mysql_real_connect_start(&connected, m, host, s.user.c_str(), s.password.c_str(),
                                            s.database.c_str(), where.port, socket, 0);
        },
        [&](int status) { return mysql_real_connect_cont(&connected, m, status); });
    // connectFailed copies the error out of m and then closes it.
    if (!connected) {
        ConnectionCore::connectFailed(m, failure);
        co_return failure;
    }
    // From here on Impl owns m, so any early co_return below destroys impl and closes the
    // connection with it.
    auto impl = std::make_unique<Impl>(m, waiter_, errors_);

    std::string notReady;
    // A server answering ON to the first query must also pass the readiness query. Any other
    // successful answer counts as ready, and a failed query is itself the reason.
    Result on = co_await impl->execText(ConnectionCore::kClusterNodeQuery);
    if (!on) {
        notReady = on.error;
    } else if (ConnectionCore::answersOn(on)) {
        Result ready = co_await impl->execText(ConnectionCore::kNodeReadyQuery);
        notReady = ConnectionCore::notReady(ready);
    }
    if (!notReady.empty()) {
        ConnectionCore::notReadyFailure(notReady, failure);
        co_return failure;
    }
    if (!s.sessionInit.empty()) {
        Result init = co_await impl->execText(s.sessionInit);
        // A failing session statement returns its own result, and the new connection is discarded.
        if (!init) co_return init;
    }
    // impl_ is set only after every check has passed, so connected() never reports a half-prepared
    // connection.
    impl_ = std::move(impl);
    co_return Result{};
}

namespace {

constexpr std::string_view kNotConnected = "sql: not connected";

// Returns an already-finished task, so callers co_await the same way whether or not the connection
// exists.
core::Task<Result> failNotConnected() {
    Result r;
    r.error = kNotConnected;
    co_return r;
}

core::Task<std::string> pingNotConnected() { co_return std::string(kNotConnected); }

}  // namespace

// The calls hand out the connection's own task (no frame of their own on the way to the server).
core::Task<Result> AsyncConnection::exec(std::string_view query, const std::vector<Param>& params) {
    return impl_ ? impl_->exec(query, params) : failNotConnected();
}

core::Task<Result> AsyncConnection::execText(std::string_view query) {
    return impl_ ? impl_->execText(query) : failNotConnected();
}

core::Task<std::string> AsyncConnection::ping() { return impl_ ? impl_->ping() : pingNotConnected(); }

// begin goes through execText and so shares its not-connected handling.
core::Task<Result> AsyncConnection::begin() { return execText("START TRANSACTION"); }

core::Task<Result> AsyncConnection::commit() { return impl_ ? impl_->end(true) : failNotConnected(); }

core::Task<Result> AsyncConnection::rollback() { return impl_ ? impl_->end(false) : failNotConnected(); }

}  // namespace pawlert::sql
