#pragma once
// The HTTP handlers, by area.
#include "core/http.hpp"

namespace pawlert {

class Context;

// auth
void Register(Context& ctx);
void Login(Context& ctx);

// profile
void GetUserProfile(Context& ctx);
void UpdateUserProfile(Context& ctx);
void UploadProfileImage(Context& ctx);

// user_stats
void GetUserStats(Context& ctx);

// report
void SubmitEmergencyReport(Context& ctx);
void SubmitDeceasedReport(Context& ctx);

// tracking
void GetCaseTracking(Context& ctx);

// sos
void SOSHandler(Context& ctx);

// history
void GetUserReports(Context& ctx);
void GetVolunteerLatestTask(Response& w, const Request& r);

// share
void ShareCase(Context& ctx);

// admin: notifications
void GetUserNotifications(Context& ctx);
void MarkNotificationRead(Context& ctx);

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

// ---- Handlers on route contexts ----
class Context;

// password_reset
void ForgotPassword(Context& ctx);
void ResetPassword(Context& ctx);

// chat: the assistant and case conversations
void ChatHandler(Context& ctx);
void SendChatMessage(Context& ctx);
void GetChatMessages(Context& ctx);
void MarkChatAsRead(Context& ctx);
void GetChatSummary(Context& ctx);
void GetReportReporter(Context& ctx);

// hospital, admin_hospital, hospital_review
void GetHospitals(Context& ctx);
void AdminHospitalCRUD(Context& ctx);
void SubmitHospitalReview(Context& ctx);
void GetHospitalReviews(Context& ctx);
void GetHospitalRatingSummary(Context& ctx);

// fundraising: fundraising review and the donation account
void GetPendingFundraising(Context& ctx);
void ApproveFundraising(Context& ctx);
void RejectFundraising(Context& ctx);
void GetAdminStats(Context& ctx);
void CheckFundraisingApproval(Context& ctx);
void GetSystemBankAccount(Context& ctx);

// admin_dashboard
void GetAdminDashboardOverview(Context& ctx);

// admin_cases: dashboard statistics and case oversight
void GetDashboardStats(Context& ctx);
void GetAdminSOSCases(Context& ctx);
void GetAdminSOSCaseDetail(Context& ctx);

// admin_users
void GetAdminUsers(Context& ctx);
void GetAdminUserHistory(Context& ctx);

// admin_reports
void GetAdminReports(Context& ctx);

// admin_performance
void GetAdminPerformance(Context& ctx);

}  // namespace pawlert
