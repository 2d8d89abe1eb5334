// The administration routes (fundraising review and donation account, dashboards, case
// oversight, users, reports, performance): each route's path, methods, reply forms and
// listing line, and the identity rules that say who may call it and how its acting user is
// found.
#include "handlers/administration/administration.hpp"

namespace pawlert {
namespace {

// Fundraising approval: the acting administrator is the body's admin_id, accepted only with
// that administrator's own session token.
const IdentityRule kFundraisingAdmin{
    .first = Source::None, .missing = {400, "Missing admin_id"}, .invalid = {401, "Unauthorized"}, .deferred = true};

// Administrator routes carry `.admin`; a listing gives the route's place and line in the
// start-up listing (none: not listed).
const Route kRoutes[] = {
    {.path = "/api/admin/pending-fundraising",
     .methods = GET,
     .handler = GetPendingFundraising,
     .jsonType = kJson,
     .admin = true,
     .listing = {1100, "Admin", "GET  /api/admin/pending-fundraising"}},
    {.path = "/api/admin/approve-fundraising",
     .methods = POST,
     .handler = ApproveFundraising,
     .jsonType = kJson,
     .identity = &kFundraisingAdmin,
     .admin = true,
     .listing = {1110, "Admin", "POST /api/admin/approve-fundraising"}},
    {.path = "/api/admin/reject-fundraising",
     .methods = POST,
     .handler = RejectFundraising,
     .jsonType = kJson,
     .admin = true,
     .listing = {1120, "Admin", "POST /api/admin/reject-fundraising"}},
    {.path = "/api/admin/stats",
     .methods = GET,
     .handler = GetAdminStats,
     .jsonType = kJson,
     .admin = true,
     .listing = {1130, "Admin", "GET  /api/admin/stats"}},
    {.path = "/api/admin/check-approval",
     .methods = GET,
     .handler = CheckFundraisingApproval,
     .jsonType = kJson,
     .listing = {1140, "Admin", "GET  /api/admin/check-approval"}},
    {.path = "/api/admin/dashboard-stats", .methods = ANY_METHOD, .handler = GetDashboardStats, .admin = true},
    {.path = "/api/admin/dashboard-overview", .methods = GET, .handler = GetAdminDashboardOverview, .admin = true},
    {.path = "/api/admin/sos-cases", .methods = ANY_METHOD, .handler = GetAdminSOSCases, .admin = true},
    {.path = "/api/admin/sos-cases/detail", .methods = ANY_METHOD, .handler = GetAdminSOSCaseDetail, .admin = true},
    {.path = "/api/admin/users", .methods = ANY_METHOD, .handler = GetAdminUsers, .admin = true},
    {.path = "/api/admin/users/history", .methods = ANY_METHOD, .handler = GetAdminUserHistory, .admin = true},
    {.path = "/api/admin/reports", .methods = ANY_METHOD, .handler = GetAdminReports, .admin = true},
    {.path = "/api/admin/performance", .methods = GET, .handler = GetAdminPerformance, .admin = true},
    {.path = "/api/system/bank-account",
     .methods = GET,
     .handler = GetSystemBankAccount,
     .jsonType = kJson,
     .listing = {1400, "System", "GET /api/system/bank-account"}},
};

}  // namespace

std::span<const Route> administrationRoutes() { return kRoutes; }

}  // namespace pawlert
