#pragma once
// The accounts area (registration, login, password reset, profile, statistics): its routes
// and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> accountsRoutes();

// auth
core::Task<void> Register(Context& ctx);
core::Task<void> Login(Context& ctx);

// password_reset
core::Task<void> ForgotPassword(Context& ctx);
core::Task<void> ResetPassword(Context& ctx);

// profile
core::Task<void> GetUserProfile(Context& ctx);
core::Task<void> UpdateUserProfile(Context& ctx);
core::Task<void> UploadProfileImage(Context& ctx);

// statistics
core::Task<void> GetUserStats(Context& ctx);

}  // namespace pawlert
