#pragma once
// A MariaDB connection for an event loop: every call that waits for the server suspends
// the calling coroutine on an FdWaiter instead of blocking the thread (Connector/C's
// non-blocking API). Results, error texts and numbers, and the broken-connection flag are
// those of the blocking connection. One coroutine at a time uses a connection, and the
// connection outlives every call it has started.
#include <memory>
#include <string>
#include <vector>

#include "core/fd_wait.hpp"
#include "core/task.hpp"
#include "db/sql.hpp"

namespace pawlert::sql {

class AsyncConnection {
public:
    // Errors are counted by number in `errors`, when given. The waiter must outlive it.
    explicit AsyncConnection(core::FdWaiter& waiter, metrics::Family<metrics::Counter>* errors = nullptr);
    ~AsyncConnection();
    AsyncConnection(const AsyncConnection&) = delete;
    AsyncConnection& operator=(const AsyncConnection&) = delete;

    // Connects to `where` with the options of the blocking connection, checks that a cluster
    // node is ready, and runs the session's statement. The returned result holds the error
    // on failure; the connection is then unusable.
    core::Task<Result> connect(Settings s, Address where);
    // One statement, prepared once per connection and cached. Inside a coroutine pass
    // named parameters, not a braced list: GCC 12 rejects an initializer list in a co_await.
    // The query and parameters must live until the call completes (await it at once).
    core::Task<Result> exec(std::string_view query, const std::vector<Param>& params);
    // A statement without preparing it.
    core::Task<Result> execText(std::string_view query);
    core::Task<Result> begin();
    core::Task<Result> commit();
    core::Task<Result> rollback();
    // Pings the server; returns "" or the error text (the connection is then broken).
    core::Task<std::string> ping();
    // Whether an idle connection still looks open: the server sent nothing (a disconnect
    // notice, or the socket's end). Does not wait.
    bool idleOpen() const;

    bool connected() const;
    void markBroken();
    // The connection failed in a way that leaves it unusable.
    bool broken() const;
    // The last failure happened before the statement could have run on the server.
    bool failedUnrun() const;

private:
    class Impl;
    core::FdWaiter& waiter_;
    metrics::Family<metrics::Counter>* errors_;
    std::unique_ptr<Impl> impl_;  // once connected
};

}  // namespace pawlert::sql
