#pragma once
// The HTTP handlers, by area.
#include "core/http.hpp"

namespace pawlert {

// auth
void Register(Response& w, const Request& r);
void Login(Response& w, const Request& r);

// profile
void GetUserProfile(Response& w, const Request& r);
void UpdateUserProfile(Response& w, const Request& r);
void UploadProfileImage(Response& w, const Request& r);

}  // namespace pawlert
