/*
 * Dispatches requests to handlers by path. serve sends an unclean path a 301 to its clean form. It
 * then tries the exact-path map, then redirects a path that lacks only a prefix route's trailing
 * slash, then takes the longest matching prefix, and otherwise answers 404. admit finds the same
 * entry from the request head alone, without those redirects.
 */
#include "core/router.hpp"

#include "core/reply.hpp"

namespace pawlert {
namespace {

// Percent-encodes a path for a Location header: unreserved characters and the sub-delimiters
// that are safe in a path stay, everything else (including '?', '\\', spaces and controls)
// becomes %XX.
std::string escapePath(std::string_view path) {
    // Letters, digits and these characters stay literal; '%' is not kept, so an existing escape is
    // encoded again.
    static constexpr std::string_view keep = "-_.~$&+,/:;=@";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            keep.find(char(c)) != std::string_view::npos) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            // The high and low nibbles pick the two hex digits: '?' (0x3F) becomes "%3F" and a
            // space (0x20) becomes "%20".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Escapes the characters that could end the double-quoted href attribute or open markup, so the
// Location can be embedded in the HTML body.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// 301 to path, keeping the query. Only GET gets the small HTML body.
void redirect(Response& w, const Request& r, std::string_view path) {
    std::string location = escapePath(path);
    if (!r.rawQuery.empty()) {
        location.push_back('?');
        location.append(r.rawQuery);
    }
    // HEAD gets the same Content-Type as GET but no body.
    if (r.method == "GET" || r.method == "HEAD") w.set("Content-Type", "text/html; charset=utf-8");
    if (r.method == "GET") w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    w.set("Location", std::move(location));
    w.status = 301;
}

}  // namespace

// Example: "/a//b/./c/../d/" skips the empty and "." segments, builds "/a/b/c", lets ".." cut it
// back to "/a/b", appends "d", then keeps the trailing slash, giving "/a/b/d/".
std::string cleanPath(std::string_view path) {
    std::string out = "/";
    out.reserve(path.size() + 1);
    for (std::string_view rest = path; !rest.empty();) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // At the root rfind gives 0, and the max keeps "/", so ".." never climbs above it.
            out.resize(std::max<std::size_t>(out.rfind('/'), 1));
            continue;
        }
        if (out.size() > 1) out.push_back('/');
        out.append(seg);
    }
    // The size check stops an input of "/" from turning into "//".
    if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
    return out;
}

// Registering the same path again replaces its entry.
void Router::handle(std::string path, Handler h, RouteAdmission a) { exact_[std::move(path)] = {std::move(h), a}; }

void Router::handlePrefix(std::string prefix, Handler h, RouteAdmission a) {
    prefixes_.emplace_back(std::move(prefix), Entry{std::move(h), a});
}

const Router::Entry* Router::longestPrefix(std::string_view path) const {
    const std::pair<std::string, Entry>* best = nullptr;
    for (const auto& route : prefixes_)
        if (path.starts_with(route.first) && (!best || route.first.size() > best->first.size())) best = &route;
    return best ? &best->second : nullptr;
}

const Router::Entry* Router::find(std::string_view path) const {
    if (auto it = exact_.find(std::string(path)); it != exact_.end()) return &it->second;
    return longestPrefix(path);
}

bool isUpload(Uploads rule, const Request& r) {
    constexpr std::string_view kMultipart = "multipart/form-data";
    std::string_view type = r.header("Content-Type");
    switch (rule) {
        case Uploads::None:
            return false;
        case Uploads::Form:
            return iequals(type.substr(0, kMultipart.size()), kMultipart);
        case Uploads::ExactForm:
            return type.starts_with(kMultipart);
    }
    return false;
}

Admission Router::admit(const Request& r) const {
    // An unclean path gets no admission, since serve answers it with a redirect instead of a
    // handler.
    const Entry* e = cleanPath(r.path) == r.path ? find(r.path) : nullptr;
    if (!e) return {};
    const RouteAdmission& a = e->admission;
    // For an upload the limit is 0, which means the server's own limit.
    return {isUpload(a.uploads, r) ? 0 : a.maxBody, a.metrics};
}

core::Task<void> Router::serve(Response& w, const Request& r) const {
    if (std::string clean = cleanPath(r.path); clean != r.path) {
        redirect(w, r, clean);
        return core::done();
    }
    if (auto it = exact_.find(r.path); it != exact_.end()) return it->second.handler(w, r);
    // "/uploads" names the directory route "/uploads/".
    for (const auto& route : prefixes_)
        if (r.path.size() + 1 == route.first.size() && route.first.starts_with(r.path)) {
            redirect(w, r, route.first);
            return core::done();
        }
    if (const Entry* e = longestPrefix(r.path)) return e->handler(w, r);
    writeError(w, 404, "404 page not found");
    return core::done();
}

}  // namespace pawlert
