/*
 * Counts HTTP requests by route and status, times them by route, and builds the metric families
 * and gauges the server updates. HttpMetrics creates each family once and looks up the refusal
 * counter for each reason ahead of time. It hands out one RouteMetrics per path, guarded by a
 * mutex. RouteMetrics::record stores each status's counter in an atomic slot on first use, so
 * later requests skip the label lookup.
 */
#include "core/http_metrics.hpp"

namespace pawlert::metrics {

void RouteMetrics::record(int status, double seconds) {
    duration_.observe(seconds);
    // Statuses outside 100..599 share slot 0, so a status of 42 is counted under the label "0".
    if (status < 100 || status >= int(byStatus_.size())) status = 0;
    std::atomic<Counter*>& slot = byStatus_[std::size_t(status)];
    Counter* c = slot.load(std::memory_order_acquire);
    // On a miss the counter is looked up by labels and stored; the release store pairs with the
    // acquire load above.
    if (!c) {
        c = &requests_.with({route_, std::to_string(status)});
        slot.store(c, std::memory_order_release);
    }
    c->inc();
}

HttpMetrics::HttpMetrics(Registry& registry)
    : registry_(registry),
      requests_(registry.counter("pawlert_http_requests_total", "Requests answered, by route and status.",
                                 {"route", "status"})),
      durations_(registry.histogram("pawlert_http_request_duration_seconds",
                                    "Time from a request's first byte to its reply, by route.", {"route"})),
      queues_(registry.gauge("pawlert_http_queue_length", "Jobs waiting for a thread of their pool (password: hashing; work: file writes and outside calls).", {"lane"})),
      refusalFamily_(registry.counter("pawlert_http_overload_refusals_total",
                                      "Requests answered 503 because a pool's queue, a loop's requests in flight or the body budget was full.",
                                      {"reason"})),
      inFlight(registry.gauge("pawlert_http_requests_in_flight", "Requests received and not yet answered.").with({})),
      workQueue(queues_.with({"work"})),
      passwordQueue(queues_.with({"password"})) {
    // Indexed by the Overload value, so refused() is one array read and one increment.
    refusals_[std::size_t(Overload::WorkQueue)] = &refusalFamily_.with({"work_queue"});
    refusals_[std::size_t(Overload::PasswordQueue)] = &refusalFamily_.with({"password_queue"});
    refusals_[std::size_t(Overload::BodyBudget)] = &refusalFamily_.with({"body_budget"});
    // Made through route(), so a later route(kOtherRoute) returns this same object.
    other_ = &route(kOtherRoute);
}

RouteMetrics& HttpMetrics::route(std::string_view path) {
    std::lock_guard lock(mu_);
    auto& slot = routes_[std::string(path)];
    // Each RouteMetrics lives on the heap, so a returned reference stays valid as the map grows.
    if (!slot) slot = std::make_unique<RouteMetrics>(requests_, durations_.with({path}), std::string(path));
    return *slot;
}

}  // namespace pawlert::metrics
