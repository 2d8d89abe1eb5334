#pragma once
// Serving stored uploads: content type by extension (sniffed as fallback), Last-Modified,
// If-Modified-Since (304), single and multiple byte ranges (206, 416), streamed from disk.
// Nothing outside the root is reachable (dot segments, encoded slashes, symlinks leading
// out), neither are hidden names (starting with a full stop, such as files still being
// written), and a directory is answered 404, never listed. Replies carry nosniff and a
// sandboxing policy, so a stored file never runs as a page of this origin.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"

namespace pawlert {

// A reply body taken from an open file as the reply is written, in reads of bounded size,
// so memory does not grow with the file or with a slow reader. The body is each part's
// text followed by `length` bytes of the file from `offset`, part after part.
struct ReplyFile {
    struct Part {
        std::string text;
        std::int64_t offset = 0;
        std::int64_t length = 0;
    };
    int fd = -1;  // owned: closed with the object
    std::vector<Part> parts;

    ReplyFile() = default;
    ReplyFile(const ReplyFile&) = delete;
    ReplyFile& operator=(const ReplyFile&) = delete;
    ~ReplyFile();

    std::int64_t size() const;
    // Appends up to max bytes of the body from position pos; the number appended, 0 at the
    // end, or -1 when the file cannot be read or got shorter.
    long read(std::int64_t pos, std::string& out, std::size_t max) const;
    // The whole body in memory (tests and small files).
    std::string text() const;
};

struct ByteRange {
    std::int64_t start, length;
};

enum class RangeParse { ok, invalid, noOverlap };

// Parses a Range header value ("bytes=0-9,20-,-5") against the file size into out. Ranges
// that start past the end are dropped; if nothing is left the request cannot be satisfied.
// An empty value asks for no range (ok, nothing added).
RangeParse parseRanges(std::string_view ranges, std::int64_t size, std::vector<ByteRange>& out);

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
