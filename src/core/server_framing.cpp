/*
 * Builds a reply's head in one pass: status line, the handler's headers with unusable names and
 * framing headers dropped and line breaks neutralised, then the Date, Content-Type, Content-Length
 * and Connection fields the server adds.
 */
#include "core/server_framing.hpp"

#include <ctime>
#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "core/sniff.hpp"
#include "core/static_files.hpp"
#include "core/text.hpp"

namespace pawlert {
namespace {

namespace http = boost::beast::http;

// Empty names, spaces, control bytes, DEL, non-ASCII bytes and separators all fail, so frameReply
// drops such a header.
bool isToken(std::string_view s) {
    static constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 127 || separators.find(char(c)) != std::string_view::npos) return false;
    return true;
}

// The Date header value, formatted once per second per thread.
const std::string& currentDate() {
    // Each loop thread keeps its own copy, so no lock is needed; -1 matches no real time, so the
    // first call always formats.
    thread_local long long second = -1;
    thread_local std::string text;
    long long now = std::time(nullptr);
    if (now != second) {
        second = now;
        text = httpDate(now);
    }
    return text;
}

}  // namespace

bool frameReply(std::string& head, const Response& res, int version, bool keepAlive, std::uint64_t bodyLength) {
    head.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    fmt::format_to(std::back_inserter(head), "{} {}\r\n", res.status,
                   http::obsolete_reason(http::int_to_status(unsigned(res.status))));
    bool hasDate = false, hasType = false;
    for (const auto& h : res.headers) {
        // Framing is ours; names that are not tokens could not be parsed by the client.
        if (!isToken(h.name) || iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") ||
            iequals(h.name, "Connection"))
            continue;
        hasDate = hasDate || iequals(h.name, "Date");
        hasType = hasType || iequals(h.name, "Content-Type");
        head.append(h.name).append(": ");
        // No header injection: line breaks in a value become spaces.
        for (std::string_view v = h.value;;) {
            // Each CR and each LF becomes one space: "a\r\nb" is written as "a  b".
            const std::size_t cut = v.find_first_of("\r\n");
            head.append(v.substr(0, cut));
            if (cut == std::string_view::npos) break;
            head.push_back(' ');
            v.remove_prefix(cut + 1);
        }
        head.append("\r\n");
    }
    if (!hasDate) head.append("Date: ").append(currentDate()).append("\r\n");
    // 1xx, 204 and 304 get neither Content-Type nor Content-Length, and the false return tells the
    // caller to send no body.
    const bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
    if (bodyAllowed) {
        if (!hasType && !res.body.empty())
            head.append("Content-Type: ").append(sniffContentType(res.body)).append("\r\n");
        // The length comes from the caller because a file reply has an empty res.body.
        fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", bodyLength);
    }
    // HTTP/1.0 closes by default, so keep-alive must be stated; HTTP/1.1 needs only the close.
    if (!keepAlive)
        head.append("Connection: close\r\n");
    else if (version == 10)
        head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
    return bodyAllowed;
}

}  // namespace pawlert
