#pragma once
// Outbound calls over libcurl (the reset mail, the AI assistant): process-wide set-up and
// the TLS settings both share.
#include <chrono>
#include <string>
#include <string_view>

typedef void CURL;

namespace pawlert::outbound {

// Initialises libcurl once per process (safe to call from any thread, any number of times).
void initCurl();

// Certificate verification on, against the system store, plus the PEM file caFile
// (TLS_CA_FILE) when it is not empty. Returns "" or the error text.
std::string applyTls(CURL* handle, const std::string& caFile);

// Counts one outbound call to a service ("mail", "assistant") with its outcome and how long
// it took since `start`, in the process's metrics.
void countCall(std::string_view service, std::string_view outcome, std::chrono::steady_clock::time_point start);

}  // namespace pawlert::outbound
