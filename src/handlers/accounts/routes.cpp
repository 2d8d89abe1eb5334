// The accounts routes (registration, login, password reset, profile, statistics): each
// route's path, methods, reply forms and listing line, and the identity rules that say who
// may call it and how its acting user is found.
#include "handlers/accounts/accounts.hpp"

namespace pawlert {
namespace {

// Profile reader and picture upload: X-User-ID as sent, else user_id (the upload's comes
// from the query or the form, read after the form).
constexpr IdentityRule kProfileUser{.first = Source::Header,
                                    .second = Source::Query,
                                    .missing = {400, "Missing user_id"},
                                    .invalid = {400, "Invalid user_id"}};
constexpr IdentityRule kProfileUploadUser{.first = Source::Header,
                                          .second = Source::None,
                                          .missing = {400, "Missing user_id"},
                                          .invalid = {400, "Invalid user_id"},
                                          .deferred = true};
// Profile update: the body's user_id, else X-User-ID; every failure reads "Missing user_id".
constexpr IdentityRule kProfileUpdateUser{
    .first = Source::None, .missing = {400, "Missing user_id"}, .invalid = {400, "Missing user_id"}, .deferred = true};
// Statistics: X-User-ID as sent, else the query's; applied after the reply's cache headers.
constexpr IdentityRule kStatsUser{.first = Source::Header,
                                  .second = Source::Query,
                                  .missing = {401, "ไม่พบ User ID", Form::Json},
                                  .invalid = {401, "ไม่พบ User ID", Form::Json},
                                  .deferred = true};

// Administrator routes carry `.admin`; a listing gives the route's place and line in the
// start-up listing (none: not listed).
const Route kRoutes[] = {
    {.path = "/api/register", .methods = POST, .handler = Register, .listing = {100, "Auth", "POST /api/register"}},
    {.path = "/api/login", .methods = POST, .handler = Login, .listing = {110, "Auth", "POST /api/login"}},
    {.path = "/api/forgot-password",
     .methods = POST,
     .handler = ForgotPassword,
     .listing = {120, "Auth", "POST /api/forgot-password"}},
    {.path = "/api/reset-password",
     .methods = POST,
     .handler = ResetPassword,
     .listing = {130, "Auth", "POST /api/reset-password"}},
    {.path = "/api/profile",
     .methods = GET,
     .handler = GetUserProfile,
     .jsonType = kJson,
     .identity = &kProfileUser,
     .listing = {200, "Profile", "GET  /api/profile"}},
    {.path = "/api/profile/update",
     .methods = POST | PUT,
     .handler = UpdateUserProfile,
     .jsonType = kJson,
     .identity = &kProfileUpdateUser,
     .listing = {210, "Profile", "POST /api/profile/update"}},
    {.path = "/api/profile/upload-image",
     .methods = POST,
     .handler = UploadProfileImage,
     .jsonType = kJson,
     .identity = &kProfileUploadUser,
     .listing = {220, "Profile", "POST /api/profile/upload-image"},
     .uploads = Uploads::Form},
    {.path = "/api/user/stats",
     .methods = ANY_METHOD,
     .handler = GetUserStats,
     .failure = Form::Json,
     .identity = &kStatsUser},
};

}  // namespace

std::span<const Route> accountsRoutes() { return kRoutes; }

}  // namespace pawlert
