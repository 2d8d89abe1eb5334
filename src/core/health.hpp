#pragma once
// The admin listener's answers: GET /livez (the process serves), GET /readyz (whether this
// instance should get traffic, from the last result of a background check, never waiting)
// and GET /metrics (the Prometheus text format). Everything else is 404.
#include <mutex>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/metrics.hpp"

namespace pawlert {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Whether the instance is ready, as a background check last found it, and whether an orderly
// stop has begun (then it is never ready again).
class Readiness {
public:
    // Ready, or not with the reason (plain text for the 503).
    void set(bool ready, std::string reason = {});
    void stopping();
    // "" when ready, else the reason.
    std::string unready() const;

private:
    mutable std::mutex mu_;
    bool ready_ = false;
    bool stopping_ = false;
    std::string reason_ = "starting";
};

Handler healthHandler(const Readiness& readiness, const metrics::Registry& registry);

}  // namespace pawlert
