#pragma once
// The accounts area (registration, login, password reset, profile, statistics): its routes
// and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> accountsRoutes();

// auth
void Register(Context& ctx);
void Login(Context& ctx);

// password_reset
void ForgotPassword(Context& ctx);
void ResetPassword(Context& ctx);

// profile
void GetUserProfile(Context& ctx);
void UpdateUserProfile(Context& ctx);
void UploadProfileImage(Context& ctx);

// statistics
void GetUserStats(Context& ctx);

}  // namespace pawlert
