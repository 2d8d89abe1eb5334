// The volunteers routes (application, status, vetting, case work, body retrieval, history,
// training, reviews of volunteers): each route's path, methods, reply forms and listing
// line, and the identity rules that say who may call it and how its acting user is found.
#include "handlers/volunteers/volunteers.hpp"

namespace pawlert {
namespace {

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

// reviews of volunteers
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

// Administrator routes carry `.admin`; a listing gives the route's place and line in the
// start-up listing (none: not listed).
const Route kRoutes[] = {
    {.path = "/api/admin/volunteers",
     .methods = GET,
     .handler = GetPendingVolunteers,
     .admin = true,
     .listing = {1200, "Admin Volunteer", "GET  /api/admin/volunteers"}},
    {.path = "/api/admin/volunteers/approve",
     .methods = POST,
     .handler = ApproveVolunteer,
     .admin = true,
     .listing = {1210, "Admin Volunteer", "POST /api/admin/volunteers/approve"}},
    {.path = "/api/admin/volunteers/reject",
     .methods = POST,
     .handler = RejectVolunteer,
     .admin = true,
     .listing = {1220, "Admin Volunteer", "POST /api/admin/volunteers/reject"}},
    {.path = "/api/admin/volunteer-training/pending",
     .methods = GET,
     .handler = AdminGetPendingVolunteerTraining,
     .failure = Form::Json,
     .admin = true,
     .listing = {1300, "Admin Volunteer Training", "GET  /api/admin/volunteer-training/pending"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/admin/volunteer-training/approve",
     .methods = POST,
     .handler = AdminApproveVolunteerTraining,
     .failure = Form::Json,
     .identity = &kTrainingApprover,
     .admin = true,
     .listing = {1310, "Admin Volunteer Training", "POST /api/admin/volunteer-training/approve"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/admin/volunteer-training/reject",
     .methods = POST,
     .handler = AdminRejectVolunteerTraining,
     .failure = Form::Json,
     .admin = true,
     .listing = {1320, "Admin Volunteer Training", "POST /api/admin/volunteer-training/reject"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/review/submit",
     .methods = POST,
     .handler = SubmitReview,
     .failure = Form::Json,
     .identity = &kReviewer,
     .listing = {1600, "Review", "POST /api/review/submit"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/review/check",
     .methods = GET,
     .handler = CheckReviewStatus,
     .failure = Form::Json,
     .identity = &kDeferredReviewer,
     .listing = {1610, "Review", "GET  /api/review/check"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/review/get",
     .methods = GET,
     .handler = GetReviewByAssignment,
     .failure = Form::Json,
     .identity = &kDeferredReviewer,
     .listing = {1620, "Review", "GET  /api/review/get"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/register",
     .methods = POST,
     .handler = RegisterVolunteer,
     .identity = &kVolunteerApplicant,
     .listing = {1700, "Volunteer", "POST /api/volunteer/register"},
     .uploads = Uploads::ExactForm},
    {.path = "/api/volunteer/status",
     .methods = GET,
     .handler = GetVolunteerStatus,
     .identity = &kVolunteerAccount,
     .listing = {1710, "Volunteer", "GET  /api/volunteer/status"}},
    {.path = "/api/volunteer/history", .methods = GET, .handler = GetVolunteerHistory, .identity = &kVolunteerHistory},
    {.path = "/api/volunteer/toggle-online",
     .methods = POST,
     .handler = ToggleOnlineStatus,
     .identity = &kVolunteerAvailability,
     .listing = {1720, "Volunteer", "POST /api/volunteer/toggle-online"}},
    {.path = "/api/volunteer/cases",
     .methods = GET,
     .handler = GetVolunteerCases,
     .identity = &kEmergencyCaseList,
     .listing = {1730, "Volunteer", "GET  /api/volunteer/cases"}},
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
     .listing = {1740, "Volunteer", "POST /api/volunteer/cases/accept"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/cases/update-status",
     .methods = POST,
     .handler = UpdateVolunteerCaseStatus,
     .failure = Form::Json,
     .identity = &kCaseWorker,
     .listing = {1750, "Volunteer", "POST /api/volunteer/cases/update-status"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/body-retrieval",
     .methods = GET,
     .handler = GetVolunteerBodyRetrieval,
     .identity = &kBodyRetrievalList,
     .listing = {1760, "Volunteer", "GET  /api/volunteer/body-retrieval"}},
    {.path = "/api/volunteer/body-retrieval/accept",
     .methods = POST,
     .handler = AcceptVolunteerBodyRetrieval,
     .identity = &kBodyRetrievalTaker,
     .listing = {1770, "Volunteer", "POST /api/volunteer/body-retrieval/accept"}},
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
     .listing = {1780, "Volunteer", "POST /api/volunteer/body-retrieval/complete"},
     .uploads = Uploads::Form},
    {.path = "/api/volunteer/training",
     .methods = GET,
     .handler = GetVolunteerTraining,
     .failure = Form::Json,
     .identity = &kTrainee,
     .listing = {1800, "Volunteer Training", "GET  /api/volunteer/training"},
     .methodNotAllowed = kMethodNotAllowedJson},
    {.path = "/api/volunteer/training/submit",
     .methods = POST,
     .handler = SubmitVolunteerTraining,
     .failure = Form::Json,
     .identity = &kTraineeSubmission,
     .listing = {1810, "Volunteer Training", "POST /api/volunteer/training/submit"},
     .methodNotAllowed = kMethodNotAllowedJson},
    // Served like every other route, but registered after the listing and not listed.
    {.path = "/api/volunteer/latest-task",
     .methods = GET,
     .handler = GetVolunteerLatestTask,
     .failure = Form::Json,
     .identity = &kLatestTask,
     .afterListing = true},
};

}  // namespace

std::span<const Route> volunteersRoutes() { return kRoutes; }

}  // namespace pawlert
