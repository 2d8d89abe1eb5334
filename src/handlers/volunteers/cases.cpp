// Emergency case work: the open cases of a volunteer's province, taking one case
// exclusively, and progress reports on a taken case. Each change runs in one transaction
// with the report update, the case's new current timeline entry and the reporter's
// notification, so a failure leaves nothing half written.

#include "core/reply.hpp"
#include "core/text.hpp"
#include "handlers/volunteers/case_replies.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/case_change.hpp"
#include "store/rows_volunteers.hpp"
#include "store/severity.hpp"

namespace pawlert {
namespace {

// The JSON body of a take. report_id and case_id name the same case: AcceptVolunteerCase uses
// report_id when it is at least 1 and otherwise falls back to case_id. Both fields start at 0.
struct AcceptCaseRequest {
    std::int64_t ReportID = 0;
    std::int64_t CaseID = 0;
    static constexpr std::string_view jsonName = "AcceptCaseRequest";
    json::Fields jsonFields() { return {{"report_id", &ReportID}, {"case_id", &CaseID}}; }
};

// The JSON body of a progress report. Status is looked up among the emergency steps exactly as
// sent. CaseID goes straight into the guarded update, so an id that names no case of this
// volunteer changes nothing.
struct UpdateCaseStatusRequest {
    std::int64_t CaseID = 0;
    std::string Status;
    static constexpr std::string_view jsonName = "UpdateCaseStatusRequest";
    json::Fields jsonFields() { return {{"case_id", &CaseID}, {"status", &Status}}; }
};

// The one parameter is the volunteer's trimmed working area, and the province is trimmed on the
// database side too. A province stored as "X " therefore still matches an area "X". Results are
// newest first.
constexpr std::string_view kSelectOpenCases =
    "SELECT report_id, case_code, animal_type, injury_type, injury_description, severity_level,"
    " location_lat, location_lng, location_address, province, image_url, status, created_at"
    " FROM emergency_reports WHERE status = 'pending' AND assigned_volunteer_id IS NULL AND TRIM(province) = ?"
    " ORDER BY created_at DESC";
// A plain read without a lock: the guarded UPDATE below decides who gets the case.
constexpr std::string_view kSelectUnassignedCase =
    "SELECT COALESCE(case_code, '') AS case_code, COALESCE(province, '') AS province, user_id,"
    " 0 AS assigned_volunteer_id FROM emergency_reports WHERE report_id = ? AND assigned_volunteer_id IS NULL LIMIT 1";
// Parameters are the volunteer, then the report. Unlike kSelectUnassignedCase, this also requires
// status 'pending'. A case that is unassigned but no longer pending passes the area check and is
// then stopped here, ending in the 409 notFound answer.
constexpr std::string_view kTakeCase =
    "UPDATE emergency_reports SET assigned_volunteer_id = ?, status = 'accepted', updated_at = NOW()"
    " WHERE report_id = ? AND status = 'pending' AND assigned_volunteer_id IS NULL";
// Written as the required follow step of a take, with report_type fixed to 'emergency'. Its
// parameters are the report, then the volunteer, the reverse of kTakeCase.
constexpr std::string_view kInsertAssignment =
    "INSERT INTO case_assignments (report_id, volunteer_id, report_type, accepted_at, status, created_at, updated_at)"
    " VALUES (?, ?, 'emergency', NOW(), 'accepted', NOW(), NOW())";
// The assigned_volunteer_id condition is what limits progress to the case's owner. Parameters are
// the status, the report and the volunteer, in that order.
constexpr std::string_view kSetCaseStatus =
    "UPDATE emergency_reports SET status = ?, updated_at = NOW() WHERE report_id = ? AND assigned_volunteer_id = ?";
// Copies the same status onto the volunteer's own case_assignments row for this report, matched by
// report and volunteer together.
constexpr std::string_view kSetAssignmentStatus =
    "UPDATE case_assignments SET status = ?, updated_at = NOW() WHERE report_id = ? AND volunteer_id = ?";

// Refusals of the acceptance read.
enum AcceptRefusal { kTakenOrMissing = 1, kOutOfArea };

// One open case as its reply object.
json::Map caseObject(const store::OpenEmergencyCaseRow& row) {
    // Columns pass through unchanged except severity_level, which goes through
    // normalizeVolunteerSeverity.
    return json::Map{{"report_id", row.report_id},
                     {"case_code", row.case_code},
                     {"animal_type", row.animal_type},
                     {"injury_type", row.injury_type},
                     {"injury_description", row.injury_description},
                     {"severity_level", store::normalizeVolunteerSeverity(row.severity_level)},
                     {"location_lat", row.location_lat},
                     {"location_lng", row.location_lng},
                     {"location_address", row.location_address},
                     {"province", row.province},
                     {"image_url", row.image_url},
                     {"status", row.status},
                     {"created_at", row.created_at}};
}

// The texts of the emergency case changes.
constexpr CaseChangeReplies kAcceptReplies{.update = {"", true},
                                           .entry = {"บันทึก tracking ไม่สำเร็จ"},
                                           .notFound = {409, "เคสนี้ถูกรับไปแล้ว", Form::Json},
                                           .close = {"อัปเดต tracking เก่าไม่สำเร็จ: ", true},
                                           .follow = {"บันทึก case_assignments ไม่สำเร็จ"}};
// An update failure is answered with the database error alone, because the text is empty and
// withError is set. Entry failures give their text without the error. The 403 notFound covers both
// an unknown case and another volunteer's case, since the guarded update cannot tell these apart.
constexpr CaseChangeReplies kProgressReplies{.update = {"", true},
                                             .entry = {"บันทึก tracking ไม่สำเร็จ"},
                                             .notFound = {403, "ไม่พบเคสนี้ หรือคุณไม่ใช่ผู้รับผิดชอบ", Form::Json}};

}  // namespace

// The route's rule has found the approved volunteer record.
core::Task<void> GetVolunteerCases(Context& ctx) {
    // Trimmed once, so the SQL comparison and the reply's working_area use the same value.
    std::string area(trimSpace(ctx.volunteer->workingArea));
    // A case with a NULL in any column but created_at is not listed.
    auto open = co_await ctx.store().select<store::OpenEmergencyCaseRow>(kSelectOpenCases, area);
    // The database error is not appended to this failure text.
    if (!open.ok()) co_return ctx.fail(500, "ไม่สามารถโหลดรายการงานได้");
    json::Array cases;
    // One entry per row, so the final size is known up front.
    cases.reserve(open.size());
    for (const store::OpenEmergencyCaseRow& row : open) cases.emplace_back(caseObject(row));

    // Taken before cases is moved into the reply.
    std::size_t count = cases.size();
    ctx.reply(json::Map{{"cases", std::move(cases)},
                        {"count", count},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"working_area", area}});
}

// A take needs an online volunteer. The read must find the report unassigned in the volunteer's
// area. Then the guarded update, the case_assignments row, the accepted timeline entry with the
// old current entries closed, and the reporter's notice all go through one changeCase.
core::Task<void> AcceptVolunteerCase(Context& ctx) {
    const store::Volunteer& volunteer = *ctx.volunteer;
    std::string area(trimSpace(volunteer.workingArea));
    // Checked before the body is decoded, so an offline volunteer gets 403 even when the body is
    // malformed.
    if (!volunteer.isOnline) co_return ctx.fail(403, "กรุณาเปิดสถานะออนไลน์ก่อน");

    AcceptCaseRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    // For example, {"report_id":5,"case_id":7} gives 5, {"report_id":0,"case_id":7} gives 7, and a
    // negative report_id also falls back to case_id. With both absent the id is 0, which is
    // rejected below.
    std::int64_t reportId = req.ReportID >= 1 ? req.ReportID : req.CaseID;
    if (reportId < 1) co_return ctx.fail(400, "ไม่พบ case_id");

    const store::CaseChange change{
        .reportType = store::kEmergency,
        .reportId = reportId,
        .read = kSelectUnassignedCase,
        .admit = [&](const store::CaseRead* row) -> int {
            // The read filters on assigned_volunteer_id IS NULL, so a missing report and an
            // already taken one both arrive here as no row and share one refusal.
            if (!row) return kTakenOrMissing;
            // Both sides are trimmed, and after that the comparison is exact and case-sensitive.
            return trimSpace(row->province) == area ? 0 : kOutOfArea;
        },
        .update = kTakeCase,
        .updateParams = {volunteer.volunteerId, reportId},
        .follow = kInsertAssignment,
        .followParams = {reportId, volunteer.volunteerId},
        .followRequired = true,
        .entry = store::acceptedStep(store::kEmergency),
        .closeRequired = true,
        .notice = store::CaseNotice{.title = "มีอาสาสมัครรับเคสแล้ว", .after = " มีอาสาสมัครรับงานแล้ว"}};
    store::CaseChangeResult res = co_await store::changeCase(ctx.store(), change);
    // Refusals must be answered here, because answerCaseChange sends nothing for
    // CaseChangeStep::Refused.
    if (res.step == store::CaseChangeStep::Refused)
        co_return res.refusal == kOutOfArea ? ctx.fail(403, "เคสนี้อยู่นอกพื้นที่") : ctx.fail(409, "เคสนี้ถูกรับไปแล้ว หรือไม่พบเคส");
    // A NotFound after the read admitted the case means the take's guard matched no row, for
    // example when another volunteer took the case between the read and the update. kAcceptReplies
    // answers this with 409.
    if (!res.ok()) co_return answerCaseChange(ctx, res, kAcceptReplies);

    ctx.reply(json::Map{{"case_code", res.caseCode},
                        {"message", "รับเคสสำเร็จ"},
                        {"report_id", reportId},
                        {"status", "accepted"},
                        {"success", true},
                        {"volunteer_id", volunteer.volunteerId}});
}

// Progress on a taken case runs as one change: the owner-guarded status update, the matching
// case_assignments update, the step's timeline entry, and a notice whose text ends with the step's
// description.
core::Task<void> UpdateVolunteerCaseStatus(Context& ctx) {
    std::int64_t volunteerId = ctx.volunteer->volunteerId;
    UpdateCaseStatusRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    // No letter-case folding is done here, so the status must match a step name exactly as the
    // client sent it.
    const TimelineEntry* step = store::findStep(store::emergencySteps(), req.Status);
    if (step == nullptr) co_return ctx.fail(400, "สถานะไม่ถูกต้อง");

    // Only the assigned volunteer matches; the same status again still matches. Every
    // accepted change notifies the reporter.
    const store::CaseChange change{
        .reportType = store::kEmergency,
        .reportId = req.CaseID,
        .update = kSetCaseStatus,
        .updateParams = {req.Status, req.CaseID, volunteerId},
        .guard = store::Guard::Matched,
        .follow = kSetAssignmentStatus,
        .followParams = {req.Status, req.CaseID, volunteerId},
        .entry = *step,
        .notice = store::CaseNotice{.title = "อัปเดตสถานะเคส", .after = " : " + std::string(step->description)}};
    store::CaseChangeResult res = co_await store::changeCase(ctx.store(), change);
    // NotFound, where the guarded update matched no row, becomes the 403 of kProgressReplies.
    if (!res.ok()) co_return answerCaseChange(ctx, res, kProgressReplies);

    // The reply echoes the status string as the client sent it.
    ctx.reply(json::Map{{"message", "อัปเดตสถานะสำเร็จ"}, {"status", req.Status}, {"success", true}});
}

}  // namespace pawlert
