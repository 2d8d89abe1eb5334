#pragma once
// The HTTP/1.1 server: keep-alive, pipelining, chunked bodies, Expect: 100-continue,
// body size limits, and a few event loops, one thread each, that run the connections and
// their handlers (coroutines that never block the loop). Every wait on a client has a
// deadline, the requests in flight on a loop and the open connections are capped, and
// SIGTERM or SIGINT stop it in order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/client_address.hpp"
#include "core/http.hpp"
#include "core/http_metrics.hpp"

namespace pawlert {

// A further listener with a handler of its own (the admin listener: health and metrics).
// Its requests never pass the admission, the cap on requests in flight or the error
// headers, and are not counted in the request metrics; its connections have their own cap
// and stay open through an orderly stop, so that a balancer can watch it until the process
// ends.
struct ExtraListener {
    std::string address;  // "host:port", "[v6]:port" or ":port" (all interfaces)
    Handler handler;
    std::size_t maxConnections = 64;
};

struct ServerOptions {
    std::string port = "8080";
    // Event loops, one thread each, that run the connections (reading, handling, writing);
    // a connection stays on the loop it was given. 0: one per core. Handlers run as tasks
    // in the environment of their loop (core::TaskEnv, loop index 0 ... ioThreads-1).
    std::size_t ioThreads = 0;
    // Requests a loop handles at once; one beyond is answered 503 with Retry-After at once.
    std::size_t maxInFlightPerLoop = 1024;
    // Chooses each request's body limit and metrics from its head; unset: the server's
    // limit for every request.
    std::function<Admission(const Request&)> admit;
    std::size_t maxBodyBytes = 64 * 1024 * 1024;  // larger bodies get 413 without being read
    std::size_t bodyMemoryBytes = 1024 * 1024;    // bodies beyond this spill to a temp file
    // What the bodies being received or handled may hold together, in memory and in
    // temporary files. With the memory taken, bodies spill at once; a body that finds no room
    // on disk is answered 503 with Retry-After and its connection closed.
    std::uint64_t bodyMemoryBudget = 64ull * 1024 * 1024;
    std::uint64_t bodyDiskBudget = 2ull * 1024 * 1024 * 1024;
    // Bodies one client address (the connection's peer) may be sending at once; a request
    // beyond it is answered 429 with Retry-After before its body is read.
    std::size_t maxUploadsPerAddress = 16;
    std::size_t maxHeaderBytes = 64 * 1024;
    // Deadlines: each loop checks them every eighth of the shortest (at most every 0.5 s).
    // A request head must arrive whole within this time.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(15);
    // A body must bring at least bodyMinRate bytes a second, judged over each bodyWindow.
    std::chrono::milliseconds bodyWindow = std::chrono::seconds(20);
    std::size_t bodyMinRate = 1024;
    // A kept-alive connection may wait this long for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    // Writing a reply must make progress (at least one piece of at most 64 KiB) this often.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
    // Connections beyond this many are closed as soon as they are accepted.
    std::size_t maxConnections = 10000;
    // How often a refused connection is logged at most.
    std::chrono::milliseconds refusalLogInterval = std::chrono::seconds(10);
    // On SIGTERM or SIGINT: stop accepting, let requests in flight finish for up to this long.
    bool stopOnSignals = false;
    std::chrono::milliseconds shutdownGrace = std::chrono::seconds(10);
    // Headers put on the replies the server writes itself (413, 429, 431, 400, 500, 503), which no
    // handler sees: the CORS headers, so browsers can read those failures too.
    std::vector<Header> errorHeaders;
    // Proxies whose X-Forwarded-For gives the client address (Request::clientAddr), which
    // also counts uploads per address; empty: the peer is the client.
    TrustedProxies trustedProxies;
    // Counts requests, durations, queue lengths and refusals; none: nothing counted.
    metrics::HttpMetrics* metrics = nullptr;
    std::vector<ExtraListener> listeners;
    // Called once when an orderly stop begins (before connections are asked to close).
    std::function<void()> onStop;
};

// Listens on all interfaces at the port (and on each extra listener's address) and serves until the process ends or,
// with stopOnSignals, until an orderly stop. Returns "" after an orderly stop, otherwise the error text (for example a
// port in use).
std::string serve(const ServerOptions& options, Handler handler);

}  // namespace pawlert
