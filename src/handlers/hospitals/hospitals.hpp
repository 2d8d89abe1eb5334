#pragma once
// The hospitals area (directory, administration, reviews): its routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> hospitalsRoutes();

// administration
void AdminHospitalCRUD(Context& ctx);

// directory
void GetHospitals(Context& ctx);

// reviews
void SubmitHospitalReview(Context& ctx);
void GetHospitalReviews(Context& ctx);
void GetHospitalRatingSummary(Context& ctx);

}  // namespace pawlert
