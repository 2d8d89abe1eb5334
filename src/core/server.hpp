#pragma once
// The HTTP/1.1 server: keep-alive, pipelining, chunked bodies, Expect: 100-continue,
// a body size limit, and a fixed number of request threads that may block.
#include <cstddef>
#include <string>
#include <vector>

#include "core/http.hpp"

namespace pawlert {

struct ServerOptions {
    std::string port = "8080";
    std::size_t threads = 16;                     // request threads
    std::size_t maxBodyBytes = 64 * 1024 * 1024;  // larger bodies get 413 without being read
    std::size_t bodyMemoryBytes = 1024 * 1024;    // bodies beyond this spill to a temp file
    std::size_t maxHeaderBytes = 64 * 1024;
    // Headers put on the replies the server writes itself (413, 431, 400, 500), which no
    // handler sees: the CORS headers, so browsers can read those failures too.
    std::vector<Header> errorHeaders;
};

// Listens on all interfaces at the port and serves until the process ends.
// Returns only on failure, with the error text (for example a port in use).
std::string serve(const ServerOptions& options, Handler handler);

}  // namespace pawlert
