#pragma once
// Outbound calls over libcurl (the reset mail, the AI assistant): process-wide set-up, the
// TLS settings both share and the metrics of their calls.
#include <chrono>
#include <string>
#include <string_view>

#include "core/metrics.hpp"

typedef void CURL;

namespace pawlert::outbound {

// Initialises libcurl once per process (safe to call from any thread, any number of times).
void initCurl();

// Certificate verification on, against the system store, plus the PEM file caFile
// (TLS_CA_FILE) when it is not empty. Returns "" or the error text.
std::string applyTls(CURL* handle, const std::string& caFile);

// Calls to outside services by service and outcome, and their durations by service. One per
// registry, shared by every client that calls out.
class CallMetrics {
public:
    explicit CallMetrics(metrics::Registry& registry);
    // Counts one call to a service ("mail", "assistant") with its outcome and how long it
    // took since `start`.
    void count(std::string_view service, std::string_view outcome, std::chrono::steady_clock::time_point start);

private:
    metrics::Family<metrics::Counter>& calls_;
    metrics::Family<metrics::Histogram>& durations_;
};

}  // namespace pawlert::outbound
