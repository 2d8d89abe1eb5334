#pragma once
// The cases area (reports, tracking, SOS, history, sharing, notifications): its routes and
// its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> casesRoutes();

// history
void GetUserReports(Context& ctx);

// notifications
void GetUserNotifications(Context& ctx);
void MarkNotificationRead(Context& ctx);

// reports
void SubmitEmergencyReport(Context& ctx);
void SubmitDeceasedReport(Context& ctx);

// share
void ShareCase(Context& ctx);

// sos
void SOSHandler(Context& ctx);

// tracking
void GetCaseTracking(Context& ctx);

}  // namespace pawlert
