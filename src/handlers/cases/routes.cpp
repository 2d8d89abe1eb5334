// The cases routes (reports, tracking, SOS, history, sharing, notifications): each route's
// path, methods, reply forms and listing line, and the identity rules that say who may call
// it and how its acting user is found.
#include "handlers/cases/cases.hpp"

namespace pawlert {
namespace {

// Intake: the form's user_id (query first), checked after the required fields.
constexpr IdentityRule kReporterUser{.first = Source::None,
                                     .missing = {400, "Missing required field: user_id"},
                                     .invalid = {400, "Invalid user_id"},
                                     .deferred = true};
// SOS and sharing: the body's user_id; they have no answer of their own.
constexpr IdentityRule kBodyUser{
    .first = Source::None, .missing = {401, "Unauthorized"}, .invalid = {401, "Unauthorized"}, .deferred = true};
// History: the query's user_id, written exactly as the token's user id.
constexpr IdentityRule kHistoryUser{
    .first = Source::Query, .missing = {400, "Missing user_id"}, .invalid = {400, "Missing user_id"}, .exact = true};
// Notifications: the query's user_id as sent.
constexpr IdentityRule kNotificationsUser{
    .first = Source::Query, .missing = {400, "Missing user_id"}, .invalid = {401, "Unauthorized"}};
// Marking one read: X-User-ID as sent, else the query's user_id, as the list takes it; only
// that user's own notifications are marked.
constexpr IdentityRule kNotificationReader{.first = Source::Header,
                                           .second = Source::Query,
                                           .missing = {401, "Unauthorized"},
                                           .invalid = {401, "Unauthorized"}};

// Administrator routes carry `.admin`; a listing gives the route's place and line in the
// start-up listing (none: not listed).
const Route kRoutes[] = {
    {.path = "/api/sos",
     .methods = POST,
     .handler = SOSHandler,
     .jsonType = kJson,
     .identity = &kBodyUser,
     .listing = {300, "SOS", "POST /api/sos"}},
    {.path = "/api/report/emergency",
     .methods = POST,
     .handler = SubmitEmergencyReport,
     .identity = &kReporterUser,
     .listing = {700, "Report", "POST /api/report/emergency"},
     .uploads = Uploads::Form},
    {.path = "/api/report/deceased",
     .methods = POST,
     .handler = SubmitDeceasedReport,
     .identity = &kReporterUser,
     .listing = {710, "Report", "POST /api/report/deceased"},
     .uploads = Uploads::Form},
    {.path = "/api/reports",
     .methods = GET,
     .handler = GetUserReports,
     .jsonType = kJson,
     .identity = &kHistoryUser,
     .listing = {800, "History", "GET /api/reports"}},
    {.path = "/api/tracking",
     .methods = GET,
     .handler = GetCaseTracking,
     .jsonType = kJson,
     .listing = {900, "Tracking", "GET /api/tracking"}},
    {.path = "/api/share",
     .methods = POST,
     .handler = ShareCase,
     .jsonType = kJson,
     .identity = &kBodyUser,
     .listing = {1000, "Share", "POST /api/share"}},
    {.path = "/api/notifications",
     .methods = GET,
     .handler = GetUserNotifications,
     .jsonType = kJson,
     .identity = &kNotificationsUser,
     .listing = {1500, "Notifications", "GET  /api/notifications"}},
    {.path = "/api/notifications/read",
     .methods = POST,
     .handler = MarkNotificationRead,
     .jsonType = kJson,
     .identity = &kNotificationReader,
     .listing = {1510, "Notifications", "POST /api/notifications/read"}},
};

}  // namespace

std::span<const Route> casesRoutes() { return kRoutes; }

}  // namespace pawlert
