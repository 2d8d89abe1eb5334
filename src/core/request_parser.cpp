#include "core/request_parser.hpp"

#include <system_error>

#include <boost/beast/http/error.hpp>

#include "core/text.hpp"

namespace pawlert {
namespace {

namespace http = boost::beast::http;

}  // namespace

bool splitTarget(std::string_view method, std::string_view target, std::string& path, std::string& rawQuery) {
    if (target == "*") {
        if (method != "OPTIONS") return false;
        path = "*";
        return true;
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!iequals(target.substr(0, scheme.size()), scheme)) continue;
        std::string_view rest = target.substr(scheme.size());
        std::size_t end = rest.find_first_of("/?");
        if (end == 0) return false;  // no host
        std::string origin = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
        if (origin.front() == '?') origin.insert(0, "/");
        return splitTarget(method, origin, path, rawQuery);
    }
    if (target.empty() || target.front() != '/') return false;
    auto q = target.find('?');
    if (q != std::string_view::npos) rawQuery.assign(target.substr(q + 1));
    return percentDecode(target.substr(0, q), path, false);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code& ec) {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
    if (!splitTarget(req_.method, req_.target, req_.path, req_.rawQuery)) ec = http::error::bad_target;
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
    if (!is_header_done())  // chunked trailers are dropped
        req_.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

// Framing a proxy in front could read differently is refused (RFC 9112 6.1, 6.3): a
// Transfer-Encoding must end in chunked, once, and never comes with a Content-Length.
// The body is framed by the HTTP library's reading of the list, which stops at a coding
// that is not a token ("gz\xE1p, chunked" is not chunked to it): both readings must agree.
void RequestParser::on_header_impl(error_code& ec) {
    bool transferCoded = false, contentLength = false, chunkedLast = false, chunkedEarlier = false;
    for (const Header& h : req_.headers) {
        if (iequals(h.name, "Content-Length")) contentLength = true;
        if (!iequals(h.name, "Transfer-Encoding")) continue;
        transferCoded = true;
        std::string_view list = h.value;
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view coding = trimBlanks(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (coding.empty()) continue;
            chunkedEarlier = chunkedEarlier || chunkedLast;
            chunkedLast = iequals(coding, "chunked");
        }
    }
    if (transferCoded && (contentLength || !chunkedLast || chunkedEarlier || !chunked()))
        ec = http::error::bad_transfer_encoding;
}

std::size_t RequestParser::store(string_view data, error_code& ec) {
    bodyBytes_ += data.size();
    if (req_.body.append(data.data(), data.size(), memoryLimit_, budget_)) return data.size();
    storeFailed_ = true;
    ec = std::make_error_code(std::errc::io_error);
    return 0;
}

}  // namespace pawlert
