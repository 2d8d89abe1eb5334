#pragma once
// The uploaded files, served from the uploads directory under "/uploads/".
#include <span>

#include "routes/route.hpp"

namespace pawlert {

std::span<const Route> uploadsRoutes();

}  // namespace pawlert
