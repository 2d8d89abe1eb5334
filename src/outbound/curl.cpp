/*
 * Sets up libcurl once per process, turns on certificate checks for a handle, and records each
 * outside call in two metric families: a count by service and outcome, and a duration by service.
 */
#include "outbound/curl.hpp"

#include <curl/curl.h>

#include <mutex>

namespace pawlert::outbound {

void initCurl() {
    static std::once_flag once;
    // std::call_once runs the global set-up a single time, even when several threads make their
    // first call at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string applyTls(CURL* handle, const std::string& caFile) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl check that the certificate's name matches the host.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a CA file, libcurl's default bundle stays in place.
    if (caFile.empty()) return {};
    // The extra file replaces the default bundle as CAINFO; the system certificates stay
    // trusted through CAPATH, which OpenSSL reads as well.
    if (CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str()); rc != CURLE_OK)
        return curl_easy_strerror(rc);
    curl_easy_setopt(handle, CURLOPT_CAPATH, "/etc/ssl/certs");
    return {};
}

CallMetrics::CallMetrics(metrics::Registry& registry)
    : calls_(registry.counter("pawlert_outbound_calls_total", "Calls to outside services, by service and outcome.",
                              {"service", "outcome"})),
      durations_(registry.histogram("pawlert_outbound_call_duration_seconds",
                                    "Duration of calls to outside services, by service.", {"service"})) {}

void CallMetrics::count(std::string_view service, std::string_view outcome,
                        std::chrono::steady_clock::time_point start) {
    calls_.with({service, outcome}).inc();
    // Seconds as a double, from `start` to the moment of counting, so callers take `start` before
    // the call begins.
    durations_.with({service}).observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace pawlert::outbound
