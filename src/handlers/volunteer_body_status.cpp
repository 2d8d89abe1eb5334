// Progress of a taken deceased report: the assigned volunteer sets a status, which moves
// the report, its timeline and, on completion, tells the reporter. Every reply is JSON.
#include <string>

#include "core/reply.hpp"
#include "handlers/body_retrieval.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/cases.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// Only approved volunteer rows count here, so a user who passes the role check but has no approved
// row gets 404 before the body is read.
constexpr std::string_view kSelectApprovedVolunteer =
    "SELECT volunteer_id FROM volunteers WHERE user_id = ? AND is_approved = 1 LIMIT 1";
// Column 0 is the assignee with NULL read as 0, so an unassigned report matches only a volunteer
// id of 0; column 1 is the reporter, who receives the completion notice.
constexpr std::string_view kSelectReport =
    "SELECT COALESCE(assigned_volunteer_id, 0), user_id FROM deceased_reports WHERE report_id = ? LIMIT 1";
constexpr std::string_view kSetStatus =
    "UPDATE deceased_reports SET status = ?, updated_at = NOW() WHERE report_id = ?";

// json::decodeInto fills this through jsonFields; reportId starts at 0, so a body that never sets
// report_id fails the check that needs it to be at least 1.
struct UpdateBodyRetrievalStatusRequest {
    static constexpr std::string_view jsonName = "UpdateBodyRetrievalStatusRequest";
    std::int64_t reportId = 0;
    std::string status;
    json::Fields jsonFields() { return {{"report_id", &reportId}, {"status", &status}}; }
};

// The step for a status in any letter case, or nullptr.
const TimelineEntry* findStep(std::string_view status) {
    std::string lower(status);
    // Only ASCII A–Z are folded, so "In_Progress" becomes "in_progress" before the table lookup,
    // while any other characters must already match the table exactly.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const TimelineEntry& step : kBodyRetrievalSteps)
        if (step.status == lower) return &step;
    return nullptr;
}

}  // namespace

// Checks run in a fixed order: method, user, role, approved volunteer row, body, status, and only
// then the transaction. Every write comes after the assignee check, and any return before the
// commit leaves nothing committed.
void UpdateVolunteerBodyRetrievalStatus(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSONFailure(w, 405, "Method not allowed");
    UserIdResult user = getVolunteerUserID(r);
    if (!user.ok()) return writeJSONFailure(w, 401, "ไม่พบ User ID");
    if (!hasVolunteerRole(user.id)) return writeJSONFailure(w, 403, "บัญชีนี้ไม่ใช่อาสาสมัคร");
    sql::Result volunteer = DB->execute(kSelectApprovedVolunteer, user.id);
    if (!volunteer || volunteer.empty()) return writeJSONFailure(w, 404, "ไม่พบข้อมูลอาสาสมัคร");
    std::int64_t volunteerId = volunteer.rows[0].i64(0);

    UpdateBodyRetrievalStatusRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeJSONFailure(w, 400, "ข้อมูลไม่ถูกต้อง");
    if (req.reportId < 1) return writeJSONFailure(w, 400, "ไม่พบ report_id");
    // The report, its timeline entry and the reply all carry the lower-case status.
    const TimelineEntry* step = findStep(req.status);
    if (step == nullptr) return writeJSONFailure(w, 400, "สถานะไม่ถูกต้อง");

    // The ownership read, status update, timeline entry and notification share this transaction,
    // so the commit below applies them together.
    sql::Tx tx = DB->begin();
    if (!tx.ok()) return writeJSONFailure(w, 500, "เริ่ม Transaction ไม่ได้");
    sql::Result report = tx.execute(kSelectReport, req.reportId);
    if (!report || report.empty()) return writeJSONFailure(w, 404, "ไม่พบเคสนี้");
    // A report assigned to someone else, or one with no assignee, ends here with 403, before any
    // write.
    if (report.rows[0].i64(0) != volunteerId) return writeJSONFailure(w, 403, "คุณไม่ใช่ผู้รับผิดชอบเคสนี้");
    // This writes step->status, the lower-cased spelling from the table, not the raw request text.
    if (sql::Result set = tx.execute(kSetStatus, step->status, req.reportId); !set)
        return writeJSONFailure(w, 500, set.error);
    // Only addError is examined here; the step passed on is the table entry that findStep matched.
    if (TimelineStep entry = advanceTimeline(tx, "deceased", req.reportId, *step); !entry.addError.empty())
        return writeJSONFailure(w, 500, "บันทึก tracking ไม่สำเร็จ: " + entry.addError);
    std::string caseCode = deceasedCaseCode(req.reportId);
    // This compares pointers, so it is true only when findStep returned the very entry that
    // kCompletedStep names. The reporter comes from column 1 of the report read above.
    if (step == &kCompletedStep) {
        std::string message = "เคส " + caseCode + " : อาสาสมัครเก็บกู้ซากสัตว์เรียบร้อยแล้ว";
        // The notification's result is not checked, so the commit goes ahead whatever
        // insertNotification returns.
        insertNotification(tx, {.userId = report.rows[0].i64(1),
                                .title = "งานเก็บกู้เสร็จสิ้น",
                                .message = message,
                                .referenceId = req.reportId});
    }
    if (!tx.commit().empty()) return writeJSONFailure(w, 500, "commit ไม่สำเร็จ");

    // The reply echoes the stored lower-case status and the code built by deceasedCaseCode, not
    // any stored code.
    writeJSON(
        w, json::Map{
               {"case_code", caseCode}, {"message", "อัปเดตสถานะสำเร็จ"}, {"status", step->status}, {"success", true}});
}

}  // namespace pawlert
