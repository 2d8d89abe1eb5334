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

// volunteer: application, status, availability, vetting
void RegisterVolunteer(Response& w, const Request& r);
void GetVolunteerStatus(Response& w, const Request& r);
void ToggleOnlineStatus(Response& w, const Request& r);
void GetPendingVolunteers(Response& w, const Request& r);
void ApproveVolunteer(Response& w, const Request& r);
void RejectVolunteer(Response& w, const Request& r);

// volunteer_cases
void GetVolunteerCases(Response& w, const Request& r);
void AcceptVolunteerCase(Response& w, const Request& r);
void UpdateVolunteerCaseStatus(Response& w, const Request& r);

// volunteer_body_retrieval, volunteer_deceased, volunteer_body_status
void GetVolunteerBodyRetrieval(Response& w, const Request& r);
void GetVolunteerDeceasedCases(Response& w, const Request& r);
void AcceptVolunteerBodyRetrieval(Response& w, const Request& r);
void UpdateVolunteerBodyRetrievalStatus(Response& w, const Request& r);
void CompleteVolunteerBodyRetrieval(Response& w, const Request& r);

// volunteer_history
void GetVolunteerHistory(Response& w, const Request& r);

// volunteer_training
void GetVolunteerTraining(Response& w, const Request& r);
void SubmitVolunteerTraining(Response& w, const Request& r);
void AdminGetPendingVolunteerTraining(Response& w, const Request& r);
void AdminApproveVolunteerTraining(Response& w, const Request& r);
void AdminRejectVolunteerTraining(Response& w, const Request& r);

// review
void SubmitReview(Response& w, const Request& r);
void CheckReviewStatus(Response& w, const Request& r);
void GetReviewByAssignment(Response& w, const Request& r);

}  // namespace pawlert
