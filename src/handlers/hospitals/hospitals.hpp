#pragma once
// The hospitals area (directory, administration, reviews): its routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> hospitalsRoutes();

// administration
core::Task<void> AdminHospitalCRUD(Context& ctx);

// directory
core::Task<void> GetHospitals(Context& ctx);

// reviews
core::Task<void> SubmitHospitalReview(Context& ctx);
core::Task<void> GetHospitalReviews(Context& ctx);
core::Task<void> GetHospitalRatingSummary(Context& ctx);

}  // namespace pawlert
