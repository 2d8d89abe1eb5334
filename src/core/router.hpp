#pragma once
// The route table: exact paths and one static prefix. Unclean paths (doubled slashes,
// "." or ".." segments) are redirected with 301 to their clean form; unknown paths
// get 404 "404 page not found".
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http.hpp"

namespace pawlert {

// Cleans a URL path the way a browser resolves it: one slash between segments, "." and
// ".." resolved, a leading slash, and a trailing slash kept when the input had one.
std::string cleanPath(std::string_view path);

// Which bodies a route takes as uploads (multipart forms), by the request's Content-Type.
enum class Uploads {
    None,
    Form,       // a media type beginning "multipart/form-data" in any letter case
    ExactForm,  // only one beginning with "multipart/form-data" written exactly so
};
// Whether the request's body is an upload under the route's rule.
bool isUpload(Uploads rule, const Request& r);

// How a route admits its requests: the largest body it takes, and whether multipart
// bodies (uploads) keep the server's own, larger limit instead.
struct RouteAdmission {
    std::uint64_t maxBody = 0;  // 0: the server's own limit
    Uploads uploads = Uploads::None;
    metrics::RouteMetrics* metrics = nullptr;  // where its requests are counted
};

class Router {
public:
    void handle(std::string path, Handler h, RouteAdmission a = {});
    // Every path beginning with prefix (which ends with "/") goes to h.
    void handlePrefix(std::string prefix, Handler h, RouteAdmission a = {});
    // The handler's task (or one already complete, after a redirect or a 404).
    core::Task<void> serve(Response& w, const Request& r) const;
    // The admission of the route serve() would choose, from the request's head; redirects
    // and 404s are answered inline.
    Admission admit(const Request& r) const;

private:
    struct Entry {
        Handler handler;
        RouteAdmission admission;
    };
    // The entry serving a clean path: its exact entry, else the longest prefix; nullptr if none.
    const Entry* find(std::string_view path) const;
    const Entry* longestPrefix(std::string_view path) const;

    std::unordered_map<std::string, Entry> exact_;
    std::vector<std::pair<std::string, Entry>> prefixes_;
};

}  // namespace pawlert
