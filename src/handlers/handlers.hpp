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

// user_stats
void GetUserStats(Response& w, const Request& r);

// report
void SubmitEmergencyReport(Response& w, const Request& r);
void SubmitDeceasedReport(Response& w, const Request& r);

// tracking
void GetCaseTracking(Response& w, const Request& r);

// sos
void SOSHandler(Response& w, const Request& r);

// history
void GetUserReports(Response& w, const Request& r);
void GetVolunteerLatestTask(Response& w, const Request& r);

// share
void ShareCase(Response& w, const Request& r);

// admin: notifications
void GetUserNotifications(Response& w, const Request& r);
void MarkNotificationRead(Response& w, const Request& r);

}  // namespace pawlert
