#pragma once
// The status line and header fields of a reply, as the server writes them.
#include <cstdint>
#include <string>

#include "core/http.hpp"

namespace pawlert {

// Replaces head with the reply's status line and header fields and the blank line after
// them. Content-Length, Transfer-Encoding and Connection are the server's own; Date, and
// a Content-Type sniffed from the body, are added when the handler set none. Returns whether
// the status allows a body.
bool frameReply(std::string& head, const Response& res, int version, bool keepAlive, std::uint64_t bodyLength);

}  // namespace pawlert
