#pragma once
// The administration area (fundraising review and donation account, dashboards, case
// oversight, users, reports, performance): its routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> administrationRoutes();

// cases
void GetDashboardStats(Context& ctx);
void GetAdminSOSCases(Context& ctx);
void GetAdminSOSCaseDetail(Context& ctx);

// dashboard
void GetAdminDashboardOverview(Context& ctx);

// fundraising
void GetPendingFundraising(Context& ctx);
void ApproveFundraising(Context& ctx);
void RejectFundraising(Context& ctx);
void GetAdminStats(Context& ctx);
void CheckFundraisingApproval(Context& ctx);
void GetSystemBankAccount(Context& ctx);

// performance
void GetAdminPerformance(Context& ctx);

// reports
void GetAdminReports(Context& ctx);

// users
void GetAdminUsers(Context& ctx);
void GetAdminUserHistory(Context& ctx);

}  // namespace pawlert
