#pragma once
// The server's connections, shared by its units: server.cpp runs the listeners and loops,
// server_session.cpp one connection's requests and replies, server_files.cpp the file
// replies. Not for other layers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/http.hpp"
#include "core/server.hpp"
#include "core/asio_loop.hpp"

namespace pawlert::server_internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// After a reply that closes the connection, unread input is drained for at most this long.
constexpr std::chrono::seconds kLingerTime{5};

class Session;

// One event loop: a connection belongs to one loop for its whole life and all of its work
// runs on that loop's thread, handlers included (coroutines that wait without blocking), so
// a request's steps never wait for another thread to take them. The loop's sessions are in
// a list that a periodic check walks for passed deadlines, so setting a deadline is only
// storing a time, not rearming a timer; an orderly stop walks it too.
struct Loop {
    explicit Loop(std::size_t index) : events(ioc, index) {}
    std::unordered_set<Session*> sessions;  // touched on the loop's thread only
    asio::io_context ioc{1};                // run by one thread
    asio::steady_timer tick{ioc};
    asio::executor_work_guard<asio::io_context::executor_type> keep{ioc.get_executor()};
    core::AsioLoop events;
    const core::TaskEnv env{&events, 0};  // where the loop's handlers run
    std::size_t inFlight = 0;             // requests being handled
};

// Bodies being received, counted per client address.
class UploadsByAddress {
public:
    explicit UploadsByAddress(std::size_t limit) : limit_(limit) {}

    // Counts one more for the address; false (nothing counted) when it has its limit already.
    bool enter(const std::string& address) {
        std::lock_guard lock(mutex_);
        std::size_t& n = counts_[address];
        if (n >= limit_) return false;
        ++n;
        return true;
    }

    void leave(const std::string& address) {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(address);
        if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    }

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> counts_;
};

// What the sessions of all loops share: the open-connection count, the stop flag, and what
// request bodies may hold.
struct Connections {
    explicit Connections(const ServerOptions& options)
        : bodies(options.bodyMemoryBudget, options.bodyDiskBudget), uploads(options.maxUploadsPerAddress) {}

    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> extraOpen{0};  // on extra listeners, which a stop does not wait for
    std::atomic<bool> stopping{false};
    BodyBudget bodies;
    UploadsByAddress uploads;
};

// Starts a session for a connection the listener counted already in connections, on loop;
// called on the loop's thread, where the session's owners hold it, so it ends there too.
// extra: a connection of an extra listener (see ExtraListener).
void startSession(tcp::socket socket, Loop& loop, const ServerOptions& options, const Handler& handler,
                  Connections& connections, bool extra);
// Asks every session of the loop to stop (see Session::stop). On the loop's thread.
void stopSessions(const Loop& loop);
// Ends the loop's sessions whose deadline has passed. On the loop's thread.
void checkSessionDeadlines(const Loop& loop, std::chrono::steady_clock::time_point now);

}  // namespace pawlert::server_internal
