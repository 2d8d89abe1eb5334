// The hospitals routes (directory, administration, reviews): each route's path, methods,
// reply forms and listing line, and the identity rules that say who may call it and how its
// acting user is found.
#include "handlers/hospitals/hospitals.hpp"

namespace pawlert {
namespace {

// Review routes answer in JSON, their wrong methods included.
constexpr Answer kHospitalMethodNotAllowed{405, "Method not allowed", Form::Json};
// A review is written for X-User-ID as sent, else the query user_id as sent.
constexpr Answer kNoHospitalReviewer{401, "ไม่พบ User ID", Form::Json};
constexpr IdentityRule kHospitalReviewer{
    .first = Source::Header, .second = Source::Query, .missing = kNoHospitalReviewer, .invalid = kNoHospitalReviewer};

// Administrator routes carry `.admin`; a listing gives the route's place and line in the
// start-up listing (none: not listed).
const Route kRoutes[] = {
    {.path = "/api/hospitals",
     .methods = GET,
     .handler = GetHospitals,
     .listing = {600, "Hospital", "GET /api/hospitals"}},
    {.path = "/api/hospital/review",
     .methods = POST,
     .handler = SubmitHospitalReview,
     .failure = Form::Json,
     .identity = &kHospitalReviewer,
     .methodNotAllowed = kHospitalMethodNotAllowed},
    {.path = "/api/hospital/reviews",
     .methods = GET,
     .handler = GetHospitalReviews,
     .failure = Form::Json,
     .methodNotAllowed = kHospitalMethodNotAllowed},
    {.path = "/api/hospital/rating", .methods = ANY_METHOD, .handler = GetHospitalRatingSummary, .failure = Form::Json},
    {.path = "/api/admin/hospitals",
     .methods = POST | PUT | DELETE,
     .handler = AdminHospitalCRUD,
     .failure = Form::Json,
     .admin = true,
     .methodNotAllowed = kHospitalMethodNotAllowed},
};

}  // namespace

std::span<const Route> hospitalsRoutes() { return kRoutes; }

}  // namespace pawlert
