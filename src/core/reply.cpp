/*
 * Fills a Response in place for handlers. writeJSON sets the content type and status and replaces
 * the body with the JSON text. writeJSONFailure and allowMethod build on writeJSON and writeError.
 */
#include "core/reply.hpp"

#include "core/json_writer.hpp"

namespace pawlert {

void writeJSON(Response& w, const json::Value& v, int status, std::string_view contentType) {
    w.set("Content-Type", std::string(contentType));
    w.status = status;
    // The body is cleared first, so anything written earlier is replaced rather than added to.
    w.body.clear();
    json::write(w.body, v);
    w.body.push_back('\n');
}

void writeJSONFailure(Response& w, int status, std::string_view message) {
    writeJSON(w, json::Map{{"message", message}, {"success", false}}, status);
}

void writeError(Response& w, int status, std::string_view message) {
    // Any Content-Length set earlier would not match the new body, so it is dropped.
    w.remove("Content-Length");
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.body.assign(message);
    w.body.push_back('\n');
}

bool allowMethod(Response& w, const Request& r, std::initializer_list<std::string_view> methods) {
    for (auto m : methods)
        if (r.method == m) return true;
    writeError(w, 405, "Method not allowed");
    return false;
}

}  // namespace pawlert
