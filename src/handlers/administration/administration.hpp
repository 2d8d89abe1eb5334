#pragma once
// The administration area (fundraising review and donation account, dashboards, case
// oversight, users, reports, performance): its routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> administrationRoutes();

// cases
core::Task<void> GetDashboardStats(Context& ctx);
core::Task<void> GetAdminSOSCases(Context& ctx);
core::Task<void> GetAdminSOSCaseDetail(Context& ctx);

// dashboard
core::Task<void> GetAdminDashboardOverview(Context& ctx);

// fundraising
core::Task<void> GetPendingFundraising(Context& ctx);
core::Task<void> ApproveFundraising(Context& ctx);
core::Task<void> RejectFundraising(Context& ctx);
core::Task<void> GetAdminStats(Context& ctx);
core::Task<void> CheckFundraisingApproval(Context& ctx);
core::Task<void> GetSystemBankAccount(Context& ctx);

// performance
core::Task<void> GetAdminPerformance(Context& ctx);

// reports
core::Task<void> GetAdminReports(Context& ctx);

// users
core::Task<void> GetAdminUsers(Context& ctx);
core::Task<void> GetAdminUserHistory(Context& ctx);

}  // namespace pawlert
