#include "core/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/static_files.hpp"
#include "core/text.hpp"

#include "core/server_session.hpp"
#include "core/settings.hpp"

namespace pawlert {
namespace {

using namespace server_internal;
namespace beast = boost::beast;
using beast::error_code;

// A system error as Go words it: "address already in use".
std::string errorText(const error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

class Listener {
public:
    // extra: an extra listener's (see ExtraListener), with its own cap on connections.
    Listener(std::vector<std::unique_ptr<Loop>>& loops, const ServerOptions& options, const Handler& handler,
             Connections& connections, const ExtraListener* extra = nullptr)
        : loops_(loops),
          acceptor_(loops.front()->ioc),
          retry_(loops.front()->ioc),
          options_(options),
          handler_(handler),
          connections_(connections),
          extra_(extra),
          open_(extra ? connections.extraOpen : connections.open),
          maxConnections_(extra ? extra->maxConnections : options.maxConnections) {}

    // Binds "host:port", "[v6]:port" or ":port" (all interfaces). Returns "" or the error.
    std::string listenOn(const std::string& address) {
        const std::size_t colon = address.rfind(':');
        if (colon == std::string::npos) return fmt::format("listen tcp {}: missing port in address", address);
        std::string host = address.substr(0, colon);
        const std::string port = address.substr(colon + 1);
        if (host.empty()) return listen(port);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        error_code ec;
        tcp::resolver resolver(loops_.front()->ioc);
        auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) return fmt::format("listen tcp {}: {}", address, errorText(ec));
        const tcp::endpoint endpoint = found.begin()->endpoint();
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fmt::format("listen tcp {}: bind: {}", address, errorText(ec));
        return {};
    }

    // Binds all interfaces (IPv6 with IPv4-mapped addresses, else IPv4). Returns "" or the error.
    std::string listen(const std::string& port) {
        unsigned number = 0;
        if (!parseWhole(port, number) || number > 65535)
            return fmt::format("listen tcp: address {}: invalid port", port);

        error_code ec;
        tcp::endpoint endpoint(asio::ip::address_v6::any(), std::uint16_t(number));
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            error_code ignored;
            acceptor_.close(ignored);
            endpoint = tcp::endpoint(asio::ip::address_v4::any(), std::uint16_t(number));
            acceptor_.open(endpoint.protocol(), ec);
            if (ec) return fmt::format("listen tcp :{}: socket: {}", port, errorText(ec));
        }
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (ec) return fmt::format("listen tcp :{}: bind: {}", port, errorText(ec));
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fmt::format("listen tcp :{}: listen: {}", port, errorText(ec));
        return {};
    }

    // New connections go to the loops in turn.
    void accept() {
        Loop& loop = *loops_[next_];
        acceptor_.async_accept(loop.ioc, [this, &loop](error_code ec, tcp::socket socket) {
            if (!acceptor_.is_open()) return;  // stopped
            if (!ec) {
                next_ = (next_ + 1) % loops_.size();
                if (open_.fetch_add(1) < maxConnections_) {
                    // The session is made, and so also ends, on its own loop's thread: its
                    // loop's list of sessions is touched there only.
                    asio::post(loop.ioc, [this, &loop, socket = std::move(socket)]() mutable {
                        startSession(std::move(socket), loop, options_, handler_, connections_, extra_ != nullptr);
                    });
                } else {
                    refuse(socket);
                }
                return accept();
            }
            // Out of descriptors and similar: back off briefly instead of spinning or giving up.
            retry_.expires_after(std::chrono::milliseconds(10));
            retry_.async_wait([this](error_code) { accept(); });
        });
    }

    // Stops accepting and asks every connection to stop (see Session::stop).
    void stop() {
        asio::post(acceptor_.get_executor(), [this] {
            error_code ignored;
            acceptor_.close(ignored);
            retry_.cancel();
        });
        connections_.stopping = true;
        for (auto& loop : loops_)
            asio::post(loop->ioc, [&loop = *loop] {
                stopSessions(loop);
            });
    }

private:
    // Over the cap: closed at once. A flood of them is logged once per interval, with the
    // number refused since the last line.
    void refuse(tcp::socket& socket) {
        open_.fetch_sub(1);
        error_code ignored;
        socket.close(ignored);
        ++refused_;
        auto now = std::chrono::steady_clock::now();
        if (lastRefusalLog_ == std::chrono::steady_clock::time_point{} ||
            now - lastRefusalLog_ >= options_.refusalLogInterval) {
            log::processQueued(fmt::format("http: connection limit {} reached{}: {} connection(s) refused", maxConnections_,
                                     extra_ ? " on " + extra_->address : "", refused_));
            lastRefusalLog_ = now;
            refused_ = 0;
        }
    }

    std::vector<std::unique_ptr<Loop>>& loops_;
    std::size_t next_ = 0;  // the loop the next connection goes to
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    const ServerOptions& options_;
    const Handler& handler_;
    Connections& connections_;
    const ExtraListener* extra_;
    std::atomic<std::size_t>& open_;
    const std::size_t maxConnections_;
    std::size_t refused_ = 0;  // since the last log line; accepts run one at a time
    std::chrono::steady_clock::time_point lastRefusalLog_{};
};

// How often each loop looks for passed deadlines: an eighth of the shortest one, so a
// deadline is kept to within an eighth of its length, and at most twice a second.
std::chrono::milliseconds checkInterval(const ServerOptions& o) {
    auto shortest = std::min({o.headerTimeout, o.bodyWindow, o.idleTimeout, o.writeTimeout,
                              std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)});
    return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
}

void checkDeadlines(Loop& loop, std::chrono::milliseconds interval) {
    loop.tick.expires_after(interval);
    loop.tick.async_wait([&loop, interval](error_code ec) {
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        checkSessionDeadlines(loop, now);
        checkDeadlines(loop, interval);
    });
}

}  // namespace

std::string serve(const ServerOptions& options, Handler handler) {
    // A write to a connection the client has closed (sendfile cannot be told not to raise it)
    // is an error to handle, not a reason to end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t threads = options.ioThreads > 0 ? options.ioThreads : std::size_t(settings::cores());
    Connections connections(options);  // outlives the loops, whose destruction ends the sessions
    std::vector<std::unique_ptr<Loop>> loops;
    for (std::size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>(i));
    // The stop signals are taken before the port is listened on: a client may connect (and a
    // supervisor signal) as soon as it is, and a signal taken before the wait below is kept
    // for it rather than ending the process unhandled.
    asio::signal_set signals(loops.front()->ioc);
    if (options.stopOnSignals) {
        signals.add(SIGTERM);
        signals.add(SIGINT);
    }
    Listener listener(loops, options, handler, connections);
    if (std::string err = listener.listen(options.port); !err.empty()) return err;
    std::vector<std::unique_ptr<Listener>> extras;
    for (const ExtraListener& extra : options.listeners) {
        extras.push_back(std::make_unique<Listener>(loops, options, extra.handler, connections, &extra));
        if (std::string err = extras.back()->listenOn(extra.address); !err.empty()) return err;
    }
    listener.accept();
    for (auto& extra : extras) extra->accept();
    const auto interval = checkInterval(options);
    for (auto& loop : loops) checkDeadlines(*loop, interval);

    std::mutex mutex;
    std::condition_variable changed;
    bool stopRequested = false;
    std::size_t exited = 0;
    if (options.stopOnSignals) {
        signals.async_wait([&](error_code ec, int signal) {
            if (ec) return;
            log::processBlocking(fmt::format("http: {}: stopping (requests in flight may finish)",
                                     signal == SIGTERM ? "SIGTERM" : "SIGINT"));
            if (options.onStop) options.onStop();
            listener.stop();
            std::lock_guard lock(mutex);
            stopRequested = true;
            changed.notify_all();
        });
    }

    // One thread per loop; this one only waits for the stop, so that a request stuck in its
    // handler (waiting for the database, say) cannot hold up the deadline.
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (auto& loop : loops)
        pool.emplace_back([&, ioc = &loop->ioc] {
            ioc->run();
            std::lock_guard lock(mutex);
            ++exited;
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopRequested || exited > 0; });
    if (stopRequested) {
        const auto deadline = std::chrono::steady_clock::now() + options.shutdownGrace;
        while (connections.open.load() > 0 && std::chrono::steady_clock::now() < deadline)
            changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    const std::size_t cut = connections.open.load();
    for (auto& loop : loops) loop->ioc.stop();
    bool finished = changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return exited == threads; });
    lock.unlock();
    if (!finished) {
        // A loop is still busy (a handler's step that does not return): leave without it.
        log::processBlocking(fmt::format("http: stopped with {} connection(s) cut, a request still running", cut));
        std::_Exit(stopRequested ? 0 : 1);
    }
    for (auto& t : pool) t.join();
    if (!stopRequested) return "http: server stopped";
    if (cut > 0) log::processBlocking(fmt::format("http: stopped with {} connection(s) cut", cut));
    return {};
}

}  // namespace pawlert
