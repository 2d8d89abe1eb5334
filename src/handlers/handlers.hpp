#pragma once
// The HTTP handlers, by area.
#include "core/http.hpp"

namespace pawlert {
class Context;  // handlers/route.hpp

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
void GetVolunteerLatestTask(Context& ctx);

// share
void ShareCase(Context& ctx);

// admin: notifications
void GetUserNotifications(Context& ctx);
void MarkNotificationRead(Context& ctx);

// volunteer: application, status, availability, vetting
void RegisterVolunteer(Context& ctx);
void GetVolunteerStatus(Context& ctx);
void ToggleOnlineStatus(Context& ctx);
void GetPendingVolunteers(Context& ctx);
void ApproveVolunteer(Context& ctx);
void RejectVolunteer(Context& ctx);

// volunteer_cases
void GetVolunteerCases(Context& ctx);
void AcceptVolunteerCase(Context& ctx);
void UpdateVolunteerCaseStatus(Context& ctx);

// volunteer_body_retrieval, volunteer_deceased, volunteer_body_status
void GetVolunteerBodyRetrieval(Context& ctx);
void GetVolunteerDeceasedCases(Context& ctx);
void AcceptVolunteerBodyRetrieval(Context& ctx);
void UpdateVolunteerBodyRetrievalStatus(Context& ctx);
void CompleteVolunteerBodyRetrieval(Context& ctx);

// volunteer_history
void GetVolunteerHistory(Context& ctx);

// volunteer_training
void GetVolunteerTraining(Context& ctx);
void SubmitVolunteerTraining(Context& ctx);
void AdminGetPendingVolunteerTraining(Context& ctx);
void AdminApproveVolunteerTraining(Context& ctx);
void AdminRejectVolunteerTraining(Context& ctx);

// review
void SubmitReview(Context& ctx);
void CheckReviewStatus(Context& ctx);
void GetReviewByAssignment(Context& ctx);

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
