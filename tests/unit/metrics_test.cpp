/*
 * Tests the metrics Registry, where counter, gauge and histogram families hand out one member per
 * label set through with(), and render() prints every family in the Prometheus text format. One
 * test fixes the exact output, including label escaping, member order, histogram buckets and
 * values set from a collect callback. The other checks that a member keeps its address while the
 * family grows and counts every update made from several threads.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace pawlert::metrics;

TEST(Metrics, RendersEachKindInTheTextFormat) {
    Registry r;
    auto& requests = r.counter("http_requests_total", "Requests answered.", {"route", "status"});
    auto& inflight = r.gauge("http_requests_in_flight", "Requests being served.");
    // The bounds are given out of order, yet they render as 0.01 then 0.1, so they are sorted.
    auto& latency = r.histogram("http_request_duration_seconds", "Time to answer.", {"route"}, {0.1, 0.01});
    // The callback runs during render(), which is why the gauge shows 3 though nothing sets it
    // beforehand.
    r.onCollect([&] { inflight.with({}).set(3); });

    requests.with({"/api/login", "200"}).inc(2);
    requests.with({"/api/a\"b\\c\nd", "500"}).inc();
    latency.with({"/api/login"}).observe(0.005);
    latency.with({"/api/login"}).observe(0.01);  // on a bound: counted in it
    latency.with({"/api/login"}).observe(3);

    // Members print sorted by label value, so the escaped "/api/a..." route comes before
    // "/api/login". Buckets are cumulative: 0.005 and 0.01 both fall in le="0.01", 0.1 adds none,
    // and 3 reaches only +Inf. The sum is 0.005 + 0.01 + 3 = 3.015.
    EXPECT_EQ(r.render(),
              "# HELP http_requests_total Requests answered.\n"
              "# TYPE http_requests_total counter\n"
              "http_requests_total{route=\"/api/a\\\"b\\\\c\\nd\",status=\"500\"} 1\n"
              "http_requests_total{route=\"/api/login\",status=\"200\"} 2\n"
              "# HELP http_requests_in_flight Requests being served.\n"
              "# TYPE http_requests_in_flight gauge\n"
              "http_requests_in_flight 3\n"
              "# HELP http_request_duration_seconds Time to answer.\n"
              "# TYPE http_request_duration_seconds histogram\n"
              "http_request_duration_seconds_bucket{route=\"/api/login\",le=\"0.01\"} 2\n"
              "http_request_duration_seconds_bucket{route=\"/api/login\",le=\"0.1\"} 2\n"
              "http_request_duration_seconds_bucket{route=\"/api/login\",le=\"+Inf\"} 3\n"
              "http_request_duration_seconds_sum{route=\"/api/login\"} 3.015\n"
              "http_request_duration_seconds_count{route=\"/api/login\"} 3\n");
}

TEST(Metrics, MembersKeepTheirAddressAndCountEveryConcurrentUpdate) {
    Registry r;
    auto& f = r.counter("c_total", "c", {"k"});
    Counter& first = f.with({"a"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) {
                f.with({"a"}).inc();
                // Each thread also adds 10000 distinct members, so the family keeps growing while
                // "a" is counted. A member store that moved entries on growth would fail the
                // address check below.
                f.with({std::to_string(t * 10000 + i)}).inc();  // new members while others count
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(&first, &f.with({"a"}));
    // 4 threads × 10000 increments of "a" = 40000.
    EXPECT_EQ(first.value(), 40000u);
}
