/*
 * Readiness guards its three fields with one mutex, so a background check, the stop path and
 * request handlers may call it from different threads. Once stopping() has run, unready() reports
 * "stopping" whatever set() does. healthHandler captures readiness and registry by reference, so
 * both must outlive the handler.
 */
#include "core/health.hpp"

#include "core/reply.hpp"

namespace pawlert {

void Readiness::set(bool ready, std::string reason) {
    std::lock_guard lock(mu_);
    ready_ = ready;
    // The reason is dropped when ready, so unready() is "" only for a ready, non-stopping
    // instance.
    reason_ = ready ? std::string() : std::move(reason);
}

void Readiness::stopping() {
    std::lock_guard lock(mu_);
    stopping_ = true;
}

std::string Readiness::unready() const {
    std::lock_guard lock(mu_);
    if (stopping_) return "stopping";
    return ready_ ? std::string() : reason_;
}

Handler healthHandler(const Readiness& readiness, const metrics::Registry& registry) {
    return answeredAtOnce([&readiness, &registry](Response& w, const Request& r) {
        // Other methods on these paths fall through to 404.
        const bool read = r.method == "GET" || r.method == "HEAD";
        if (r.path == "/livez" && read) {
            w.set("Content-Type", "text/plain; charset=utf-8");
            w.body = "ok\n";
        } else if (r.path == "/readyz" && read) {
            std::string why = readiness.unready();
            w.set("Content-Type", "text/plain; charset=utf-8");
            w.status = why.empty() ? 200 : 503;
            w.body = why.empty() ? "ok\n" : why + "\n";
        } else if (r.path == "/metrics" && read) {
            w.set("Content-Type", std::string(kMetricsContentType));
            w.body = registry.render();
        } else {
            writeError(w, 404, "404 page not found");
        }
        // Set on every answer, the 404 included.
        w.set("Cache-Control", "no-store");
    });
}

}  // namespace pawlert
