/*
 * Wraps the route table so that every reply gets the same fixed CORS headers and OPTIONS requests
 * are answered 200 without reaching a route, and narrows the admission of such requests to their
 * metrics.
 */
#include "routes/cors.hpp"

namespace pawlert {

const std::vector<Header>& corsHeaders() {
    static const std::vector<Header> headers = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, Accept, X-User-ID, Authorization"},
    };
    return headers;
}

Handler withCors(const RouteTable& routes) {
    return [&routes](Response& w, const Request& r) -> core::Task<void> {
        // The headers are set before the OPTIONS check so the pre-flight reply carries them too.
        // routes must outlive the returned handler, since it is captured by reference.
        for (const Header& h : corsHeaders()) w.set(h.name, h.value);
        if (r.method == "OPTIONS") {
            w.status = 200;
            return core::done();
        }
        return routes.serve(w, r);
    };
}

std::function<Admission(const Request&)> corsAdmission(const RouteTable& routes) {
    return [&routes](const Request& r) {
        Admission a = routes.admit(r);
        // Only the metrics are kept; every other admission field takes its default.
        return r.method == "OPTIONS" ? Admission{.metrics = a.metrics} : a;
    };
}

}  // namespace pawlert
