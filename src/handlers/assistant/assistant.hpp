#pragma once
// The assistant area (the AI first-aid chat): its routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> assistantRoutes();

// assistant
core::Task<void> ChatHandler(Context& ctx);

}  // namespace pawlert
