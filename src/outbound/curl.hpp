#pragma once
// Outbound calls over libcurl (the reset mail, the AI assistant): process-wide set-up and
// the TLS settings both share.
#include <string>

typedef void CURL;

namespace pawlert::outbound {

// Initialises libcurl once per process (safe to call from any thread, any number of times).
void initCurl();

// Certificate verification on, against the system store, plus the PEM file caFile
// (TLS_CA_FILE) when it is not empty. Returns "" or the error text.
std::string applyTls(CURL* handle, const std::string& caFile);

}  // namespace pawlert::outbound
