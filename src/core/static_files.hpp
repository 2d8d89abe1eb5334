#pragma once
// Serving stored uploads: content type by extension (sniffed as fallback), Last-Modified,
// If-Modified-Since (304), single and multiple byte ranges (206, 416). Nothing outside the
// root is reachable (dot segments, encoded slashes, symlinks leading out), and a directory
// is answered 404, never listed.
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace pawlert {

// Serves the file named by relPath (the URL path after the prefix, already decoded)
// under root.
void serveFile(Response& w, const Request& r, const std::string& root, std::string_view relPath);

// The MIME type for a file name's extension, "" when unknown.
std::string_view mimeByExtension(std::string_view name);
// Content sniffing of the first bytes (images, text, pdf ...); "application/octet-stream" fallback.
std::string sniffContentType(std::string_view head);

// An RFC 7231 date: "Tue, 15 Dec 2026 02:04:05 GMT".
std::string httpDate(long long unixSeconds);
// Parses the three HTTP date forms; returns false when unparseable.
bool parseHttpDate(std::string_view text, long long& unixSeconds);

}  // namespace pawlert
