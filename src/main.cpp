// Process entry: start-up, the route table and the CORS wrapper.
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/db.hpp"
#include "config/readiness.hpp"
#include "core/health.hpp"
#include "core/http_metrics.hpp"
#include "core/log.hpp"
#include "core/router.hpp"
#include "core/server.hpp"
#include "core/settings.hpp"
#include "core/static_files.hpp"
#include "core/uploads.hpp"
#include "handlers/handlers.hpp"
#include "handlers/password_reset.hpp"
#include "handlers/route.hpp"
#include "outbound/curl.hpp"
#include "outbound/maxplus.hpp"
#include "store/accounts.hpp"
#include "store/identity.hpp"
#include "store/login_throttle.hpp"
#include "store/store.hpp"

using namespace pawlert;

namespace {

const std::string kRule44(44, '=');

// Route 65: the path after "/uploads/" names a file in the uploads directory.
void ServeUploads(Context& ctx) {
    std::string_view rest = std::string_view(ctx.req.path).substr(std::string_view("/uploads/").size());
    serveFile(ctx.res, ctx.req, uploadsDir(), rest);
}

// ---- Identity rules, one block per area; the route table below names them ----

// accounts: registration, login, password reset, profile, statistics
// Profile reader and picture upload: X-User-ID as sent, else user_id (the upload's comes
// from the query or the form, read after the form).
constexpr IdentityRule kProfileUser{.first = Source::Header,
                                    .second = Source::Query,
                                    .missing = {400, "Missing user_id"},
                                    .invalid = {400, "Invalid user_id"}};
constexpr IdentityRule kProfileUploadUser{.first = Source::Header,
                                          .second = Source::None,
                                          .missing = {400, "Missing user_id"},
                                          .invalid = {400, "Invalid user_id"},
                                          .deferred = true};
// Profile update: the body's user_id, else X-User-ID; every failure reads "Missing user_id".
constexpr IdentityRule kProfileUpdateUser{
    .first = Source::None, .missing = {400, "Missing user_id"}, .invalid = {400, "Missing user_id"}, .deferred = true};
// Statistics: X-User-ID as sent, else the query's; applied after the reply's cache headers.
constexpr IdentityRule kStatsUser{.first = Source::Header,
                                  .second = Source::Query,
                                  .missing = {401, "ไม่พบ User ID", Form::Json},
                                  .invalid = {401, "ไม่พบ User ID", Form::Json},
                                  .deferred = true};

// cases: reports, tracking, SOS, history, sharing, notifications
// Intake: the form's user_id (query first), checked after the required fields.
constexpr IdentityRule kReporterUser{.first = Source::None,
                                     .missing = {400, "Missing required field: user_id"},
                                     .invalid = {400, "Invalid user_id"},
                                     .deferred = true};
// SOS and sharing: the body's user_id; they have no answer of their own.
constexpr IdentityRule kBodyUser{
    .first = Source::None, .missing = {401, "Unauthorized"}, .invalid = {401, "Unauthorized"}, .deferred = true};
// History: the query's user_id, written exactly as the token's user id.
constexpr IdentityRule kHistoryUser{
    .first = Source::Query, .missing = {400, "Missing user_id"}, .invalid = {400, "Missing user_id"}, .exact = true};
// Notifications: the query's user_id as sent.
constexpr IdentityRule kNotificationsUser{
    .first = Source::Query, .missing = {400, "Missing user_id"}, .invalid = {401, "Unauthorized"}};
// Marking one read: X-User-ID as sent, else the query's user_id, as the list takes it; only
// that user's own notifications are marked.
constexpr IdentityRule kNotificationReader{.first = Source::Header,
                                           .second = Source::Query,
                                           .missing = {401, "Unauthorized"},
                                           .invalid = {401, "Unauthorized"}};

// volunteers: application, vetting, case work, body retrieval, history, training

constexpr Answer kVolunteerRoleUnknown{404, "ไม่พบข้อมูลผู้ใช้งาน"};
constexpr Answer kNotAVolunteer{403, "บัญชีนี้ไม่ใช่อาสาสมัคร"};
constexpr Answer kNotAVolunteerJson{403, "บัญชีนี้ไม่ใช่อาสาสมัคร", Form::Json};
constexpr Answer kNoUserIdJson{401, "ไม่พบ User ID", Form::Json};
constexpr Answer kMethodNotAllowedJson{405, "Method not allowed", Form::Json};

// The application: X-User-ID as sent, an account with the role "volunteer".
constexpr IdentityRule kVolunteerApplicant{
    .missing = {401, "ไม่พบ User ID"},
    .invalid = {401, "ไม่พบ User ID"},
    .role = "volunteer",
    .roleFailed = kVolunteerRoleUnknown,
    .wrongRole = {403, "บัญชีผู้ใช้งานทั่วไปไม่สามารถสมัครเป็นอาสาสมัครได้ กรุณาสร้างบัญชีอาสาสมัครใหม่"}};

// The owner's status and availability: X-User-ID as sent, a volunteer account; availability
// also needs the volunteer record, in any application state.
constexpr IdentityRule ownVolunteerRule(bool record) {
    return {.missing = {401, "Unauthorized"},
            .invalid = {401, "Unauthorized"},
            .role = "volunteer",
            .roleFailed = kVolunteerRoleUnknown,
            .wrongRole = {403, "บัญชีนี้ไม่ใช่บัญชีอาสาสมัคร"},
            .volunteer = record,
            .noVolunteer = {404, "ไม่พบข้อมูลอาสาสมัคร"},
            .approval = store::Approval::Any};
}
constexpr IdentityRule kVolunteerAccount = ownVolunteerRule(false);
constexpr IdentityRule kVolunteerAvailability = ownVolunteerRule(true);

// The emergency case list: X-User-ID trimmed, else the query user_id trimmed; an approved
// volunteer (the record gives the working area). A missing user is a JSON object with 200.
constexpr IdentityRule kEmergencyCaseList{.first = Source::HeaderTrimmed,
                                          .second = Source::QueryTrimmed,
                                          .missing = {200, "ไม่พบ User ID", Form::Json},
                                          .invalid = {200, "ไม่พบ User ID", Form::Json},
                                          .role = "volunteer",
                                          .roleFailed = kVolunteerRoleUnknown,
                                          .wrongRole = kNotAVolunteer,
                                          .volunteer = true,
                                          .noVolunteer = {404, "ไม่พบข้อมูลพื้นที่ของอาสาสมัคร"}};

// The deceased case list and the work on a taken case (emergency acceptance and progress,
// body-retrieval progress): X-User-ID trimmed, else the query user_id trimmed; an approved
// volunteer; JSON failures.
constexpr IdentityRule approvedVolunteerRule(std::string_view noVolunteer) {
    return {.first = Source::HeaderTrimmed,
            .second = Source::QueryTrimmed,
            .missing = kNoUserIdJson,
            .invalid = kNoUserIdJson,
            .role = "volunteer",
            .roleFailed = kNotAVolunteerJson,
            .wrongRole = kNotAVolunteerJson,
            .volunteer = true,
            .noVolunteer = {404, noVolunteer, Form::Json}};
}
constexpr IdentityRule kDeceasedCaseList = approvedVolunteerRule("ไม่พบข้อมูลพื้นที่ของอาสาสมัคร");
constexpr IdentityRule kCaseWorker = approvedVolunteerRule("ไม่พบข้อมูลอาสาสมัคร");

// Body retrieval: a volunteer account whose record must exist and be approved, each answered
// apart, with the user named by `first` (else, where that fails for any reason, by `second`),
// or by the request body or form (deferred: applied by the handler).
constexpr IdentityRule bodyRetrievalRule(Source first, Source second, Answer missing, Answer invalid, bool deferred) {
    return {.first = first,
            .second = second,
            .missing = missing,
            .invalid = invalid,
            .role = "volunteer",
            .roleFailed = kVolunteerRoleUnknown,
            .wrongRole = kNotAVolunteer,
            .volunteer = true,
            .noVolunteer = {404, "ไม่พบข้อมูลอาสาสมัคร"},
            .deferred = deferred,
            .secondOnFailure = true,
            .approval = store::Approval::Any,
            .notApproved = {403, "อาสาสมัครยังไม่ได้รับการอนุมัติ"}};
}
// The list: X-User-ID as sent, else the query user_id as sent.
constexpr IdentityRule kBodyRetrievalList =
    bodyRetrievalRule(Source::Header, Source::Query, {401, "ไม่พบ User ID"}, {400, "User ID ไม่ถูกต้อง"}, false);
// Taking a report: the JSON body's user_id.
constexpr Answer kBadTaker{400, "ข้อมูล user_id หรือ report_id ไม่ถูกต้อง"};
constexpr IdentityRule kBodyRetrievalTaker = bodyRetrievalRule(Source::None, Source::None, kBadTaker, kBadTaker, true);
// Closing a report with a photo: the form's user_id.
constexpr Answer kBadCloser{400, "user_id ไม่ถูกต้อง"};
constexpr IdentityRule kBodyRetrievalCloser =
    bodyRetrievalRule(Source::None, Source::None, kBadCloser, kBadCloser, true);

// Work history: the query user_id trimmed first, then X-User-ID trimmed; no role needed.
constexpr IdentityRule kVolunteerHistory{.first = Source::QueryTrimmed,
                                         .second = Source::HeaderTrimmed,
                                         .missing = {400, "Invalid user_id"},
                                         .invalid = {400, "Invalid user_id"}};
// Latest finished cases: X-User-ID as sent, else the query user_id as sent.
constexpr IdentityRule kLatestTask{
    .first = Source::Header, .second = Source::Query, .missing = kNoUserIdJson, .invalid = kNoUserIdJson};

// Training: a volunteer record in any state, named by the query user_id as sent (the course
// list) or by the JSON body's user_id (a quiz result, deferred: applied by the handler).
constexpr IdentityRule traineeRule(Source first, bool deferred) {
    return {.first = first,
            .missing = {400, "Missing user_id", Form::Json},
            .invalid = {400, "Invalid user_id", Form::Json},
            .volunteer = true,
            .noVolunteer = {404, "ไม่พบข้อมูลอาสาสมัคร", Form::Json},
            .deferred = deferred,
            .approval = store::Approval::Any};
}
constexpr IdentityRule kTrainee = traineeRule(Source::Query, false);
constexpr IdentityRule kTraineeSubmission = traineeRule(Source::None, true);
// Approving a quiz result stores the approver: the body's admin_id must be the caller.
constexpr IdentityRule kTrainingApprover{
    .missing = {401, "Unauthorized", Form::Json}, .invalid = {401, "Unauthorized", Form::Json}, .deferred = true};

// reviews

// The reviewer: X-User-ID trimmed, else the query user_id trimmed. Check and fetch read the
// request's ids first (deferred).
constexpr IdentityRule reviewerRule(bool deferred) {
    return {.first = Source::HeaderTrimmed,
            .second = Source::QueryTrimmed,
            .missing = {401, "ไม่พบ user_id", Form::Json},
            .invalid = {401, "user_id ไม่ถูกต้อง", Form::Json},
            .deferred = deferred};
}
constexpr IdentityRule kReviewer = reviewerRule(false);
constexpr IdentityRule kDeferredReviewer = reviewerRule(true);

// communication: assistant and conversations

// The assistant: the user_id of the JSON body or of the form, applied by the handler where it
// reads it. The JSON form answers a bad claim as a missing one.
const IdentityRule kAssistantUser = {
    .first = Source::None,
    .missing = {400, "Missing user_id"},
    .invalid = {400, "user_id ไม่ถูกต้อง"},
    .deferred = true,
};
// Conversations: X-User-ID trimmed, else the query user_id trimmed.
const IdentityRule kConversationUser = {
    .first = Source::HeaderTrimmed,
    .second = Source::QueryTrimmed,
    .missing = {401, "ไม่พบ User ID", Form::Json},
    .invalid = {401, "ไม่พบ User ID", Form::Json},
};
// The summary answers a missing or bad user with the status alone.
const IdentityRule kSummaryUser = {
    .first = Source::HeaderTrimmed,
    .second = Source::QueryTrimmed,
    .missing = {401, "", Form::Empty},
    .invalid = {401, "", Form::Empty},
};
// Marking read: the body's receiver_id is the acting user, checked once the body is decoded.
const IdentityRule kChatReceiver = {
    .first = Source::None,
    .missing = {401, "ไม่พบ User ID", Form::Json},
    .invalid = {401, "ไม่พบ User ID", Form::Json},
    .deferred = true,
};
// The reporter of a case: the bearer token's user, who must take part in the case.
const IdentityRule kCaseParticipant = {
    .first = Source::Token,
    .missing = {401, "Unauthorized", Form::Json},
    .invalid = {401, "Unauthorized", Form::Json},
};
const Answer kChatMethodNotAllowed = {405, "Method not allowed", Form::Json};

// hospitals
// Review routes answer in JSON, their wrong methods included.
constexpr Answer kHospitalMethodNotAllowed{405, "Method not allowed", Form::Json};
// A review is written for X-User-ID as sent, else the query user_id as sent.
constexpr Answer kNoHospitalReviewer{401, "ไม่พบ User ID", Form::Json};
constexpr IdentityRule kHospitalReviewer{
    .first = Source::Header, .second = Source::Query, .missing = kNoHospitalReviewer, .invalid = kNoHospitalReviewer};

// administration

// Fundraising approval: the acting administrator is the body's admin_id, accepted only with
// that administrator's own session token.
const IdentityRule kFundraisingAdmin{
    .first = Source::None, .missing = {400, "Missing admin_id"}, .invalid = {401, "Unauthorized"}, .deferred = true};

// The route table, in registration order. Administrator routes carry `.admin`; the listing
// column gives the line each route shows in the start-up listing (none: not listed).
const std::vector<Route> kRoutes = {
    {.path = "/api/register",
     .methods = POST,
     .handler = Register,
     .listing = {"Auth", "POST /api/register"},
     .lane = Lane::Password},
    {.path = "/api/login",
     .methods = POST,
     .handler = Login,
     .listing = {"Auth", "POST /api/login"},
     .lane = Lane::Password},
    {.path = "/api/forgot-password",
     .methods = POST,
     .handler = ForgotPassword,
     .listing = {"Auth", "POST /api/forgot-password"}},
    {.path = "/api/reset-password",
     .methods = POST,
     .handler = ResetPassword,
     .listing = {"Auth", "POST /api/reset-password"},
     .lane = Lane::Password},
    {.path = "/api/profile",
     .methods = GET,
     .handler = GetUserProfile,
     .jsonType = kJson,
     .identity = &kProfileUser,
     .listing = {"Profile", "GET  /api/profile"}},
    {.path = "/api/profile/update",
     .methods = POST | PUT,
     .handler = UpdateUserProfile,
     .jsonType = kJson,
     .identity = &kProfileUpdateUser,
     .listing = {"Profile", "POST /api/profile/update"},
     .lane = Lane::Password},  // a new password is hashed
    {.path = "/api/profile/upload-image",
     .methods = POST,
     .handler = UploadProfileImage,
     .jsonType = kJson,
     .identity = &kProfileUploadUser,
     .listing = {"Profile", "POST /api/profile/upload-image"},
     .uploads = true},
    {.path = "/api/sos",
     .methods = POST,
     .handler = SOSHandler,
     .jsonType = kJson,
     .identity = &kBodyUser,
     .listing = {"SOS", "POST /api/sos"}},
    {.path = "/api/chat",
     .methods = POST,
     .handler = ChatHandler,
     .identity = &kAssistantUser,
     .listing = {"AI Chat", "POST /api/chat"},
     .uploads = true},
    {.path = "/api/chat/send",
     .methods = POST,
     .handler = SendChatMessage,
     .failure = Form::Json,
     .identity = &kConversationUser,
     .listing = {"Chat", "POST /api/chat/send"},
     .methodNotAllowed = kChatMethodNotAllowed},
    {.path = "/api/chat/messages",
     .methods = GET,
     .handler = GetChatMessages,
     .failure = Form::Json,
     .identity = &kConversationUser,
     .listing = {"Chat", "GET  /api/chat/messages"},
     .methodNotAllowed = Answer{405, "", Form::Empty}},
    {.path = "/api/chat/read",
     .methods = POST,
     .handler = MarkChatAsRead,
     .failure = Form::Json,
     .identity = &kChatReceiver,
     .listing = {"Chat", "POST /api/chat/read"},
     .methodNotAllowed = kChatMethodNotAllowed},
    {.path = "/api/chat/summary",
     .methods = ANY_METHOD,
     .handler = GetChatSummary,
     .failure = Form::Empty,
     .identity = &kSummaryUser,
     .listing = {"Chat", "GET  /api/chat/summary"}},
    {.path = "/api/report/reporter",
     .methods = GET,
     .handler = GetReportReporter,
     .failure = Form::Json,
     .identity = &kCaseParticipant,
     .listing = {"Chat", "GET  /api/report/reporter"},
     .methodNotAllowed = kChatMethodNotAllowed},
    {.path = "/api/hospitals", .methods = GET, .handler = GetHospitals, .listing = {"Hospital", "GET /api/hospitals"}},
    {.path = "/api/hospital/review",
     .methods = POST,
     .handler = SubmitHospitalReview,
     .failure = Form::Json,
     .identity = &kHospitalReviewer,
     .methodNotAllowed = kHospitalMethodNotAllowed},
    {.path = "/api/hospital/reviews",
     .methods = GET,
     .handler = GetHospitalReviews,
     .failure = Form::Json,
     .methodNotAllowed = kHospitalMethodNotAllowed},
    {.path = "/api/hospital/rating", .methods = ANY_METHOD, .handler = GetHospitalRatingSummary, .failure = Form::Json},
    {.path = "/api/user/stats",
     .methods = ANY_METHOD,
     .handler = GetUserStats,
     .failure = Form::Json,
     .identity = &kStatsUser},
    {.path = "/api/report/emergency",
     .methods = POST,
     .handler = SubmitEmergencyReport,
     .identity = &kReporterUser,
     .listing = {"Report", "POST /api/report/emergency"},
     .uploads = true},
    {.path = "/api/report/deceased",
     .methods = POST,
     .handler = SubmitDeceasedReport,
     .identity = &kReporterUser,
     .listing = {"Report", "POST /api/report/deceased"},
     .uploads = true},
    {.path = "/api/reports",
     .methods = GET,
     .handler = GetUserReports,
     .jsonType = kJson,
     .identity = &kHistoryUser,
     .listing = {"History", "GET /api/reports"}},
    {.path = "/api/tracking",
     .methods = GET,
     .handler = GetCaseTracking,
     .jsonType = kJson,
     .listing = {"Tracking", "GET /api/tracking"}},
    {.path = "/api/share",
     .methods = POST,
     .handler = ShareCase,
     .jsonType = kJson,
     .identity = &kBodyUser,
     .listing = {"Share", "POST /api/share"}},
    {.path = "/api/admin/pending-fundraising",
     .methods = GET,
     .handler = GetPendingFundraising,
     .jsonType = kJson,
     .admin = true,
     .listing = {"Admin", "GET  /api/admin/pending-fundraising"}},
    {.path = "/api/admin/approve-fundraising",
     .methods = POST,
     .handler = ApproveFundraising,
     .jsonType = kJson,
     .identity = &kFundraisingAdmin,
     .admin = true,
     .listing = {"Admin", "POST /api/admin/approve-fundraising"}},
    {.path = "/api/admin/reject-fundraising",
     .methods = POST,
     .handler = RejectFundraising,
     .jsonType = kJson,
     .admin = true,
     .listing = {"Admin", "POST /api/admin/reject-fundraising"}},
    {.path = "/api/admin/stats",
     .methods = GET,
     .handler = GetAdminStats,
     .jsonType = kJson,
     .admin = true,
     .listing = {"Admin", "GET  /api/admin/stats"}},
    {.path = "/api/admin/check-approval",
     .methods = GET,
     .handler = CheckFundraisingApproval,
     .jsonType = kJson,
     .listing = {"Admin", "GET  /api/admin/check-approval"}},
    {.path = "/api/admin/volunteers",
     .methods = GET,
     .handler = GetPendingVolunteers,
     .admin = true,
     .listing = {"Admin Volunteer", "GET  /api/admin/volunteers"}},
    {.path = "/api/admin/volunteers/approve",
     .methods = POST,
     .handler = ApproveVolunteer,
     .admin = true,
     .listing = {"Admin Volunteer", "POST /api/admin/volunteers/approve"}},
    {.path = "/api/admin/volunteers/reject",
     .methods = POST,
     .handler = RejectVolunteer,
     .admin = true,
     .listing = {"Admin Volunteer", "POST /api/admin/volunteers/reject"}},
    {.path = "/api/admin/volunteer-training/pending",
     .methods = GET,
     .handler = AdminGetPendingVolunteerTraining,
     .failure = Form::Json,
     .admin = true,
     .listing = {"Admin Volunteer Training", "GET  /api/admin/volunteer-training/pending"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/admin/volunteer-training/approve",
     .methods = POST,
     .handler = AdminApproveVolunteerTraining,
     .failure = Form::Json,
     .identity = &kTrainingApprover,
     .admin = true,
     .listing = {"Admin Volunteer Training", "POST /api/admin/volunteer-training/approve"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/admin/volunteer-training/reject",
     .methods = POST,
     .handler = AdminRejectVolunteerTraining,
     .failure = Form::Json,
     .admin = true,
     .listing = {"Admin Volunteer Training", "POST /api/admin/volunteer-training/reject"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/admin/dashboard-stats", .methods = ANY_METHOD, .handler = GetDashboardStats, .admin = true},
    {.path = "/api/admin/dashboard-overview", .methods = GET, .handler = GetAdminDashboardOverview, .admin = true},
    {.path = "/api/admin/sos-cases", .methods = ANY_METHOD, .handler = GetAdminSOSCases, .admin = true},
    {.path = "/api/admin/sos-cases/detail", .methods = ANY_METHOD, .handler = GetAdminSOSCaseDetail, .admin = true},
    {.path = "/api/admin/users", .methods = ANY_METHOD, .handler = GetAdminUsers, .admin = true},
    {.path = "/api/admin/users/history", .methods = ANY_METHOD, .handler = GetAdminUserHistory, .admin = true},
    {.path = "/api/admin/reports", .methods = ANY_METHOD, .handler = GetAdminReports, .admin = true},
    {.path = "/api/admin/performance", .methods = GET, .handler = GetAdminPerformance, .admin = true},
    {.path = "/api/admin/hospitals",
     .methods = POST | PUT | DELETE,
     .handler = AdminHospitalCRUD,
     .failure = Form::Json,
     .admin = true,
     .methodNotAllowed = kHospitalMethodNotAllowed},
    {.path = "/api/system/bank-account",
     .methods = GET,
     .handler = GetSystemBankAccount,
     .jsonType = kJson,
     .listing = {"System", "GET /api/system/bank-account"}},
    {.path = "/api/notifications",
     .methods = GET,
     .handler = GetUserNotifications,
     .jsonType = kJson,
     .identity = &kNotificationsUser,
     .listing = {"Notifications", "GET  /api/notifications"}},
    {.path = "/api/notifications/read",
     .methods = POST,
     .handler = MarkNotificationRead,
     .jsonType = kJson,
     .identity = &kNotificationReader,
     .listing = {"Notifications", "POST /api/notifications/read"}},
    {.path = "/api/review/submit",
     .methods = POST,
     .handler = SubmitReview,
     .failure = Form::Json,
     .identity = &kReviewer,
     .listing = {"Review", "POST /api/review/submit"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/review/check",
     .methods = GET,
     .handler = CheckReviewStatus,
     .failure = Form::Json,
     .identity = &kDeferredReviewer,
     .listing = {"Review", "GET  /api/review/check"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/review/get",
     .methods = GET,
     .handler = GetReviewByAssignment,
     .failure = Form::Json,
     .identity = &kDeferredReviewer,
     .listing = {"Review", "GET  /api/review/get"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/register",
     .methods = POST,
     .handler = RegisterVolunteer,
     .identity = &kVolunteerApplicant,
     .listing = {"Volunteer", "POST /api/volunteer/register"},
     .uploads = true},
    {.path = "/api/volunteer/status",
     .methods = GET,
     .handler = GetVolunteerStatus,
     .identity = &kVolunteerAccount,
     .listing = {"Volunteer", "GET  /api/volunteer/status"}},
    {.path = "/api/volunteer/history", .methods = GET, .handler = GetVolunteerHistory, .identity = &kVolunteerHistory},
    {.path = "/api/volunteer/toggle-online",
     .methods = POST,
     .handler = ToggleOnlineStatus,
     .identity = &kVolunteerAvailability,
     .listing = {"Volunteer", "POST /api/volunteer/toggle-online"}},
    {.path = "/api/volunteer/cases",
     .methods = GET,
     .handler = GetVolunteerCases,
     .identity = &kEmergencyCaseList,
     .listing = {"Volunteer", "GET  /api/volunteer/cases"}},
    {.path = "/api/volunteer/deceased-cases",
     .methods = GET,
     .handler = GetVolunteerDeceasedCases,
     .failure = Form::Json,
     .identity = &kDeceasedCaseList},
    {.path = "/api/volunteer/cases/accept",
     .methods = POST,
     .handler = AcceptVolunteerCase,
     .failure = Form::Json,
     .identity = &kCaseWorker,
     .listing = {"Volunteer", "POST /api/volunteer/cases/accept"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/cases/update-status",
     .methods = POST,
     .handler = UpdateVolunteerCaseStatus,
     .failure = Form::Json,
     .identity = &kCaseWorker,
     .listing = {"Volunteer", "POST /api/volunteer/cases/update-status"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/body-retrieval",
     .methods = GET,
     .handler = GetVolunteerBodyRetrieval,
     .identity = &kBodyRetrievalList,
     .listing = {"Volunteer", "GET  /api/volunteer/body-retrieval"}},
    {.path = "/api/volunteer/body-retrieval/accept",
     .methods = POST,
     .handler = AcceptVolunteerBodyRetrieval,
     .identity = &kBodyRetrievalTaker,
     .listing = {"Volunteer", "POST /api/volunteer/body-retrieval/accept"}},
    {.path = "/api/volunteer/body-retrieval/update-status",
     .methods = POST,
     .handler = UpdateVolunteerBodyRetrievalStatus,
     .failure = Form::Json,
     .identity = &kCaseWorker,
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/body-retrieval/complete",
     .methods = POST,
     .handler = CompleteVolunteerBodyRetrieval,
     .identity = &kBodyRetrievalCloser,
     .listing = {"Volunteer", "POST /api/volunteer/body-retrieval/complete"},
     .uploads = true},
    {.path = "/api/volunteer/training",
     .methods = GET,
     .handler = GetVolunteerTraining,
     .failure = Form::Json,
     .identity = &kTrainee,
     .listing = {"Volunteer Training", "GET  /api/volunteer/training"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/training/submit",
     .methods = POST,
     .handler = SubmitVolunteerTraining,
     .failure = Form::Json,
     .identity = &kTraineeSubmission,
     .listing = {"Volunteer Training", "POST /api/volunteer/training/submit"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/uploads/",
     .methods = ANY_METHOD,
     .handler = ServeUploads,
     .listing = {"Uploads", "GET /uploads/..."},
     .prefix = true,
     .lane = Lane::Inline},
    // Served like every other route, but registered after the listing and not listed.
    {.path = "/api/volunteer/latest-task",
     .methods = GET,
     .handler = GetVolunteerLatestTask,
     .failure = Form::Json,
     .identity = &kLatestTask,
     .afterListing = true},
};

void printBanner(const std::string& port) {
    log::startup(kRule44);
    log::startup("Pawlert Backend Started");
    log::startup("http://localhost:" + port);
    log::startup(kRule44);
    log::startup("API Endpoints");
    printListing(kRoutes);
    log::startup(kRule44);
}

const std::vector<Header> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Accept, X-User-ID, Authorization"},
};

Handler corsMiddleware(const RouteTable& next) {
    return [&next](Response& w, const Request& r) {
        for (const Header& h : kCorsHeaders) w.set(h.name, h.value);
        if (r.method == "OPTIONS") {
            w.status = 200;
            return;
        }
        next.serve(w, r);
    };
}

#ifndef PAWLERT_VERSION
#define PAWLERT_VERSION "unknown"
#endif
// The project version, with the commit it was built from when the build knew it.
constexpr std::string_view kVersion = PAWLERT_VERSION;

int printUsage() {
    std::cout << "usage: pawlert-server [--help | --version]\n"
                 "       pawlert-server create-admin --username NAME --email ADDR [--full-name NAME] [--phone PHONE]\n"
                 "       pawlert-server routes\n"
                 "\n"
                 "Without a command, starts the service. Its settings come from the environment and from\n"
                 "a .env file in the working directory; README.md lists them under \"Configuration\".\n"
                 "\n"
                 "commands:\n"
                 "  create-admin  create an administrator account; the password is read from standard input\n"
                 "  routes        list the route table, one path and its methods per line\n"
                 "\n"
                 "options:\n"
                 "  -h, --help    show this help and exit\n"
                 "  --version     show the version and exit\n";
    return 0;
}

// A command line that names nothing this program does: status 2, nothing started.
int usageError(const std::string& message) {
    std::cerr << "pawlert-server: " << message << "\nTry 'pawlert-server --help'.\n";
    return 2;
}

// `pawlert-server create-admin --username NAME --email ADDR [--full-name NAME] [--phone P]`:
// creates an administrator account; the password is read from the first line of stdin.
int createAdmin(int argc, char** argv) {
    std::string username, email, fullName, phone;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--username")
            username = value;
        else if (flag == "--email")
            email = value;
        else if (flag == "--full-name")
            fullName = value;
        else if (flag == "--phone")
            phone = value;
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (username.empty() || email.empty()) {
        std::cerr << "usage: pawlert-server create-admin --username NAME --email ADDR [--full-name NAME] "
                     "[--phone PHONE]  (password on standard input)\n";
        return 2;
    }
    if (fullName.empty()) fullName = username;
    if (isatty(STDIN_FILENO)) std::cerr << "Password: ";
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.size() < 8) {
        std::cerr << "the password must have at least 8 characters\n";
        return 1;
    }

    sql::Settings s;
    if (std::string err = databaseSettings(s); !err.empty()) {
        std::cerr << "database settings: " << err << "\n";
        return 1;
    }
    s.poolSize = 1;
    sql::Database db(std::move(s));
    std::string hash;
    if (std::string err = hashPassword(password, hash); !err.empty()) {
        std::cerr << err << "\n";
        return 1;
    }
    sql::Result res = db.execute(
        "INSERT INTO users (username, full_name, email, phone, password_hash, role) VALUES (?, ?, ?, ?, ?, 'admin')",
        username, fullName, email, phone, hash);
    if (!res) {
        std::cerr << "could not create the administrator: " << res.error << "\n";
        return 1;
    }
    std::cout << "administrator " << username << " created with user_id " << res.insertId << "\n";
    return 0;
}

// `pawlert-server routes`: one line per entry of the route table, its path and the
// methods it serves ("ANY" for every method), for checks of the API description.
int printRoutes() {
    static constexpr std::pair<unsigned, std::string_view> kNames[] = {
        {GET, "GET"}, {POST, "POST"}, {PUT, "PUT"}, {DELETE, "DELETE"}, {PATCH, "PATCH"}};
    for (const Route& route : kRoutes) {
        std::cout << route.path << (route.prefix ? "*" : "");
        if (route.methods == ANY_METHOD)
            std::cout << " ANY";
        else
            for (const auto& [bit, name] : kNames)
                if (route.methods & bit) std::cout << ' ' << name;
        std::cout << '\n';
    }
    return 0;
}

// Connections are capped below the descriptor limit, which also has to cover the
// database pool, files being served and uploads being written.
std::size_t connectionLimit(long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;  // raise the soft limit as far as allowed
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    std::size_t cap = static_cast<std::size_t>(wanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0) {
        std::size_t spare = static_cast<std::size_t>(limit.rlim_cur) / 4 + 64;
        std::size_t usable = limit.rlim_cur > spare ? static_cast<std::size_t>(limit.rlim_cur) - spare : 1;
        cap = std::min(cap, usable);
    }
    return cap;
}

// The assistant's messages service. Its calls may take the whole time-out, so they get at most
// half of the request threads, whatever MAXPLUS_MAX_CONCURRENT asks.
outbound::MaxPlusOptions maxplusOptions(long requestThreads) {
    std::string base = settings::get("MAXPLUS_BASE_URL", "https://api.maxplus.ai");
    while (base.ends_with('/')) base.pop_back();
    long lanes = std::min(settings::getPositive("MAXPLUS_MAX_CONCURRENT", 8), std::max(1L, requestThreads / 2));
    return {.baseUrl = std::move(base),
            .timeoutSeconds = settings::getPositive("MAXPLUS_TIMEOUT_SECONDS", 60),
            .caFile = settings::get("TLS_CA_FILE"),
            .lanes = static_cast<int>(lanes)};
}

}  // namespace

int main(int argc, char** argv) {
    // Commands and options are read before anything else, so a mistyped one never starts the
    // service.
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") return printUsage();
    if (command == "--version") {
        std::cout << "pawlert-server " << kVersion << "\n";
        return 0;
    }
    if (argc > 1 && command != "create-admin" && command != "routes")
        return usageError(fmt::format("unknown {} '{}'", command.starts_with('-') ? "option" : "command", command));
    if (command == "routes" && argc > 2) return usageError(fmt::format("routes takes no arguments, got '{}'", argv[2]));
    if (sodium_init() < 0) log::fatal("libsodium could not be initialised");
    bool envLoaded = settings::loadDotEnv(".env");
    if (command == "create-admin") return createAdmin(argc, argv);
    if (command == "routes") return printRoutes();

    log::startup(envLoaded ? "???? .env ??????" : "????? .env");
    log::startup(settings::get("MAXPLUS_API_KEY").empty() ? "MAXPLUS_API_KEY = MISSING" : "MAXPLUS_API_KEY = OK");
    std::string port = settings::get("PORT", "8080");

    metrics::Registry registry;  // outlives every unit that counts in it
    std::unique_ptr<sql::Database> db = InitDB(&registry);
    // The seeded QR-code image lives on the installation's host.
    store::Store store(*db, store::Options{.qrCodeUrl = "https://" + settings::get("QR_CODE_HOST", "pawlert.app") +
                                                        "/qr/pawlert.jpg"});
    // Every table the service owns exists before the first request needs it.
    if (std::string err = store.ensureAll(); !err.empty()) log::startup("⚠️ ensuring tables: " + err);
    if (std::string err = store::upgradeUserEmails(store); !err.empty()) log::startup("⚠️ upgrading users: " + err);
    Identity identity(store, settings::getPositive("TOKEN_TTL_HOURS", 30 * 24) * 3600,
                      settings::getPositive("TOKEN_RECHECK_SECONDS", 60));
    identity.watchRevocations();
    setUploadsDir(settings::get("UPLOADS_DIR", "uploads"));
    const long requestThreads = settings::getPositive("REQUEST_THREADS", 32);
    outbound::CallMetrics outboundCalls(registry);
    outbound::MaxPlusClient maxplus(maxplusOptions(requestThreads), &outboundCalls);
    store::RateLimiter limiter(store, &registry);
    store::LoginThrottle loginThrottle(
        limiter, {.maxFailuresPerAccount = settings::getPositive("LOGIN_MAX_FAILURES_PER_ACCOUNT", 10),
                  .maxFailuresPerAddress = settings::getPositive("LOGIN_MAX_FAILURES_PER_ADDRESS", 100),
                  .window = std::chrono::seconds(settings::getPositive("LOGIN_FAILURE_WINDOW_SECONDS", 900))});
    const ResetLimits resetLimits{
        .limiter = limiter,
        .requestsPerAccount = settings::getPositive("RESET_MAX_REQUESTS_PER_ACCOUNT", 3),
        .requestsPerAddress = settings::getPositive("RESET_MAX_REQUESTS_PER_ADDRESS", 20),
        .requestWindow = std::chrono::seconds(settings::getPositive("RESET_REQUEST_WINDOW_SECONDS", 900)),
        .guessesPerDay = settings::getPositive("RESET_MAX_GUESSES_PER_DAY", 10)};
    Services services{.store = store,
                      .identity = identity,
                      .publicSiteUrl = settings::get("PUBLIC_SITE_URL", "https://pawlert.app"),
                      .maxplus = &maxplus,
                      .outboundCalls = &outboundCalls,
                      .loginThrottle = &loginThrottle,
                      .resetLimits = &resetLimits};

    log::startup(kRule44);
    log::startup("Pawlert Backend");
    log::startup(kRule44);
    log::startup("Database connected");
    log::startup("PORT = " + port);

    metrics::HttpMetrics httpMetrics(registry);
    RouteTable routes(
        services,
        static_cast<std::uint64_t>(settings::getPositive("MAX_JSON_BODY_BYTES", long(RouteTable::kDefaultBodyLimit))),
        &httpMetrics);
    for (const Route& route : kRoutes)
        if (!route.afterListing) routes.add(route);
    printBanner(port);
    Handler app = corsMiddleware(routes);
    for (const Route& route : kRoutes)
        if (route.afterListing) routes.add(route);

    ServerOptions options;
    options.port = port;
    options.threads = static_cast<std::size_t>(requestThreads);
    auto count = [](const char* name, long def) { return static_cast<std::size_t>(settings::getPositive(name, def)); };
    options.ioThreads = count("IO_THREADS", long(std::max(1u, std::thread::hardware_concurrency())));
    options.workQueue = count("REQUEST_QUEUE", 1024);
    options.passwordThreads = count("PASSWORD_THREADS", long(std::max(1u, std::thread::hardware_concurrency())));
    options.passwordQueue = count("PASSWORD_QUEUE", 256);
    // Pre-flight requests never reach a route: the CORS layer answers them at once (they are
    // counted with their route all the same).
    options.admit = [&routes](const Request& r) {
        Admission a = routes.admit(r);
        return r.method == "OPTIONS" ? Admission{.metrics = a.metrics} : a;
    };
    options.metrics = &httpMetrics;
    if (std::string err = TrustedProxies::parse(settings::get("TRUSTED_PROXIES"), options.trustedProxies); !err.empty())
        log::fatal("TRUSTED_PROXIES: " + err);
    options.errorHeaders = kCorsHeaders;
    options.maxBodyBytes = static_cast<std::size_t>(settings::getPositive("MAX_BODY_BYTES", 64L * 1024 * 1024));
    options.bodyMemoryBudget = std::uint64_t(settings::getPositive("BODY_MEMORY_BUDGET_BYTES", 64L * 1024 * 1024));
    options.bodyDiskBudget = std::uint64_t(settings::getPositive("BODY_DISK_BUDGET_BYTES", 2048L * 1024 * 1024));
    options.maxUploadsPerAddress = count("MAX_UPLOADS_PER_ADDRESS", 16);
    auto seconds = [](const char* name, long def) { return std::chrono::seconds(settings::getPositive(name, def)); };
    options.headerTimeout = seconds("HEADER_TIMEOUT_SECONDS", 15);
    options.bodyWindow = seconds("BODY_TIMEOUT_SECONDS", 20);
    options.bodyMinRate = static_cast<std::size_t>(settings::getPositive("BODY_MIN_BYTES_PER_SECOND", 1024));
    options.idleTimeout = seconds("IDLE_TIMEOUT_SECONDS", 60);
    options.writeTimeout = seconds("WRITE_TIMEOUT_SECONDS", 30);
    options.maxConnections = connectionLimit(settings::getPositive("MAX_CONNECTIONS", 10000));
    options.stopOnSignals = true;
    options.shutdownGrace = seconds("SHUTDOWN_GRACE_SECONDS", 10);
    // Gauges read from the database pool and the token cache when the metrics are collected.
    auto& poolGauges = registry.gauge("pawlert_db_connections", "Pooled database connections, by state.", {"state"});
    auto& tokenGauge =
        registry.gauge("pawlert_token_cache_entries", "Session tokens held in this process's cache.").with({});
    registry.onCollect([&] {
        sql::Database::PoolFigures pool = db->pool();
        poolGauges.with({"open"}).set(std::int64_t(pool.open));
        poolGauges.with({"in_use"}).set(std::int64_t(pool.inUse));
        tokenGauge.set(std::int64_t(identity.cachedTokens()));
    });
    // Health and metrics on their own address; readiness follows a check of the database
    // twice a second, and ends when an orderly stop begins.
    Readiness readiness;
    std::unique_ptr<DatabaseProbe> probe;
    if (std::string adminAddr = settings::get("ADMIN_ADDR"); !adminAddr.empty()) {
        sql::Settings dbSettings;
        if (std::string err = databaseSettings(dbSettings); !err.empty()) log::fatal(err);
        probe = std::make_unique<DatabaseProbe>(std::move(dbSettings), readiness);
        options.listeners.push_back({.address = adminAddr, .handler = healthHandler(readiness, registry)});
        options.onStop = [&readiness] { readiness.stopping(); };
        log::startup("ADMIN_ADDR = " + adminAddr);
    }
    if (std::string err = serve(options, app); !err.empty()) log::fatal(err);
    // Orderly stop: requests have finished; leaving main closes the token store, then the
    // database pool.
    log::startup("stopped");
    return 0;
}
