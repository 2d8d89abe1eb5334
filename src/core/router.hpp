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

class Router {
public:
    void handle(std::string path, Handler h);
    // Every path beginning with prefix (which ends with "/") goes to h.
    void handlePrefix(std::string prefix, Handler h);
    void serve(Response& w, const Request& r) const;

private:
    std::unordered_map<std::string, Handler> exact_;
    std::vector<std::pair<std::string, Handler>> prefixes_;
};

}  // namespace pawlert
