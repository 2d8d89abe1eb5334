#pragma once
// The HTTP server's metrics: requests by route and status, their durations by route, the
// requests in progress, queue lengths and refusals for overload. A route's metrics are made
// once when the route is registered and kept beside it, so counting a request is a few
// atomic operations and never a lookup by name.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/metrics.hpp"

namespace pawlert::metrics {

// Label of requests that no route serves (unknown paths, redirects, malformed requests).
inline constexpr std::string_view kOtherRoute = "other";

class RouteMetrics {
public:
    RouteMetrics(Family<Counter>& requests, Histogram& duration, std::string route)
        : requests_(requests), duration_(duration), route_(std::move(route)) {}

    // One answered request: its status and how long it took from its first byte, in seconds.
    void record(int status, double seconds);

private:
    Family<Counter>& requests_;
    Histogram& duration_;
    std::string route_;
    // The counter of each status, found in the family on its first use.
    std::array<std::atomic<Counter*>, 600> byStatus_{};
};

// Why a request was refused with 503 before its handler ran.
enum class Overload : unsigned char { WorkQueue, PasswordQueue, BodyBudget };

class HttpMetrics {
    // Declared first: the gauges below are members of these families.
    Registry& registry_;
    Family<Counter>& requests_;
    Family<Histogram>& durations_;
    Family<Gauge>& queues_;
    Family<Counter>& refusalFamily_;

public:
    explicit HttpMetrics(Registry& registry);

    // The metrics of a route, labelled with its path (made on first use, then the same).
    RouteMetrics& route(std::string_view path);
    RouteMetrics& other() { return *other_; }
    Registry& registry() { return registry_; }

    Gauge& inFlight;
    Gauge& workQueue;
    Gauge& passwordQueue;
    void refused(Overload why) { refusals_[std::size_t(why)]->inc(); }

private:
    std::array<Counter*, 3> refusals_{};
    std::mutex mu_;
    std::unordered_map<std::string, std::unique_ptr<RouteMetrics>> routes_;
    RouteMetrics* other_ = nullptr;
};

}  // namespace pawlert::metrics
