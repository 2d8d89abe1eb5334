#pragma once
// The cases area (reports, tracking, SOS, history, sharing, notifications): its routes and
// its handlers.
#include <span>

#include "core/task.hpp"
#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> casesRoutes();

// history
core::Task<void> GetUserReports(Context& ctx);

// notifications
core::Task<void> GetUserNotifications(Context& ctx);
core::Task<void> MarkNotificationRead(Context& ctx);

// reports
core::Task<void> SubmitEmergencyReport(Context& ctx);
core::Task<void> SubmitDeceasedReport(Context& ctx);

// share
core::Task<void> ShareCase(Context& ctx);

// sos
core::Task<void> SOSHandler(Context& ctx);

// tracking
core::Task<void> GetCaseTracking(Context& ctx);

}  // namespace pawlert
