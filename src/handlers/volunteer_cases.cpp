// Emergency case work: the open cases of a volunteer's province, taking one case
// exclusively, and progress reports on a taken case. Each change runs in one transaction
// with the report update, the case's new current timeline entry and the reporter's
// notification, so a failure leaves nothing half written.
#include <optional>

#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/cases.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// The case can be named by report_id or by case_id, and ReportID wins when it is at least 1:
// {"case_id":7} gives 7, and {"report_id":5,"case_id":7} gives 5.
struct AcceptCaseRequest {
    std::int64_t ReportID = 0;
    std::int64_t CaseID = 0;
    static constexpr std::string_view jsonName = "AcceptCaseRequest";
    json::Fields jsonFields() { return {{"report_id", &ReportID}, {"case_id", &CaseID}}; }
};

// Status is matched exactly against kCaseSteps, and CaseID is the report_id of an
// emergency_reports row.
struct UpdateCaseStatusRequest {
    std::int64_t CaseID = 0;
    std::string Status;
    static constexpr std::string_view jsonName = "UpdateCaseStatusRequest";
    json::Fields jsonFields() { return {{"case_id", &CaseID}, {"status", &Status}}; }
};

// A NULL area reads as an empty string; GetVolunteerCases trims it and compares it with the
// trimmed province of each case.
constexpr std::string_view kSelectWorkingArea =
    "SELECT COALESCE(working_area, '') FROM volunteers WHERE user_id = ? AND is_approved = 1 LIMIT 1";
// Only pending, unassigned cases whose trimmed province equals the area are listed, newest first.
// caseObject reads these columns by position 0–12, so their order must not change.
constexpr std::string_view kSelectOpenCases =
    "SELECT report_id, case_code, animal_type, injury_type, injury_description, severity_level,"
    " location_lat, location_lng, location_address, province, image_url, status, created_at"
    " FROM emergency_reports WHERE status = 'pending' AND assigned_volunteer_id IS NULL AND TRIM(province) = ?"
    " ORDER BY created_at DESC";
// Column 2 is is_online, which must be true before the volunteer may take a case.
constexpr std::string_view kSelectAcceptingVolunteer =
    "SELECT volunteer_id, COALESCE(working_area, ''), is_online FROM volunteers"
    " WHERE user_id = ? AND is_approved = 1 LIMIT 1";
// A plain read without a lock: the guarded UPDATE below decides who gets the case.
constexpr std::string_view kSelectUnassignedCase =
    "SELECT COALESCE(case_code, ''), COALESCE(province, ''), user_id, COALESCE(status, '')"
    " FROM emergency_reports WHERE report_id = ? AND assigned_volunteer_id IS NULL LIMIT 1";
// The WHERE clause repeats the pending and unassigned conditions, so among concurrent takers only
// the first to commit changes the row, and the others see affected == 0.
constexpr std::string_view kTakeCase =
    "UPDATE emergency_reports SET assigned_volunteer_id = ?, status = 'accepted', updated_at = NOW()"
    " WHERE report_id = ? AND status = 'pending' AND assigned_volunteer_id IS NULL";
// The assignment starts as accepted; kSetAssignmentStatus later copies each new status into this
// row.
constexpr std::string_view kInsertAssignment =
    "INSERT INTO case_assignments (report_id, volunteer_id, report_type, accepted_at, status, created_at, updated_at)"
    " VALUES (?, ?, 'emergency', NOW(), 'accepted', NOW(), NOW())";
constexpr std::string_view kSelectVolunteerId =
    "SELECT volunteer_id FROM volunteers WHERE user_id = ? AND is_approved = 1 LIMIT 1";
// assigned_volunteer_id in the WHERE clause makes this update the ownership check as well; callers
// test matched, which counts rows found even when the status is already the same.
constexpr std::string_view kSetCaseStatus =
    "UPDATE emergency_reports SET status = ?, updated_at = NOW() WHERE report_id = ? AND assigned_volunteer_id = ?";
constexpr std::string_view kSetAssignmentStatus =
    "UPDATE case_assignments SET status = ?, updated_at = NOW() WHERE report_id = ? AND volunteer_id = ?";
// This is read after the status change, only to address the reporter's notification and to build
// its message.
constexpr std::string_view kSelectReporter = "SELECT user_id, case_code FROM emergency_reports WHERE report_id = ?";

// The statuses a volunteer sets, with the timeline entry that marks each.
constexpr TimelineEntry kCaseSteps[] = {
    {.status = "accepted", .description = "รับเคสแล้ว", .order = 1},
    {.status = "arriving", .description = "กำลังเดินทาง", .order = 2},
    {.status = "arrived", .description = "ถึงจุดเกิดเหตุ", .order = 3},
    {.status = "in_progress", .description = "กำลังช่วยเหลือสัตว์", .order = 4},
    {.status = "completed", .description = "ส่งต่อ/เสร็จสิ้น", .order = 5},
};
// The first step; AcceptVolunteerCase records it as the case's new timeline entry.
constexpr const TimelineEntry& kAccepted = kCaseSteps[0];

// The timeline entry of a status sent by a volunteer (exact spelling), or nullptr.
const TimelineEntry* caseStep(std::string_view status) {
    // The comparison is exact, so "Arrived" or " arrived" is rejected with 400.
    for (const TimelineEntry& step : kCaseSteps)
        if (step.status == status) return &step;
    return nullptr;
}

// Severity words in English and Thai mapped to the four levels; anything else is
// passed on trimmed and lower-cased.
std::string normalizeVolunteerSeverity(std::string_view value) {
    struct Word {
        std::string_view word, level;
    };
    // The trimmed, lower-cased key is compared with each word in turn. For example "severe" gives
    // "high" and "moderate" gives "medium", while an unlisted word such as "extreme" is returned
    // as it came from trimLower.
    static constexpr Word kWords[] = {
        {"low", "low"},
        {"normal", "low"},
        {"ต่ำ", "low"},
        {"ปกติ", "low"},
        {"medium", "medium"},
        {"moderate", "medium"},
        {"ปานกลาง", "medium"},
        {"high", "high"},
        {"severe", "high"},
        {"urgent", "high"},
        {"สูง", "high"},
        {"ด่วน", "high"},
        {"รุนแรง", "high"},
        {"เร่งด่วน", "high"},
        {"critical", "critical"},
        {"emergency", "critical"},
        {"วิกฤต", "critical"},
        {"ด่วนมาก", "critical"},
        {"เร่งด่วนมาก", "critical"},
    };
    std::string key = trimLower(value);
    for (const Word& w : kWords)
        if (w.word == key) return std::string(w.level);
    return key;
}

// The acting user when it is a verified volunteer account; otherwise 0 after answering.
std::int64_t actingVolunteer(Response& w, const Request& r) {
    // This returns 401 when there is no user id, and 403 when the role lookup fails or the role is
    // not exactly "volunteer". The reply is already written whenever 0 comes back, so callers only
    // return.
    UserIdResult user = getVolunteerUserID(r);
    if (!user.ok()) {
        writeJSONFailure(w, 401, "ไม่พบ User ID");
        return 0;
    }
    RoleResult role = getUserRole(user.id);
    if (!role.ok() || role.role != "volunteer") {
        writeJSONFailure(w, 403, "บัญชีนี้ไม่ใช่อาสาสมัคร");
        return 0;
    }
    return user.id;
}

// One open case as its reply object; nothing when a column other than created_at is NULL.
std::optional<json::Map> caseObject(const sql::Row& row) {
    // Columns 0–11 must all be non-NULL; created_at (12) may be NULL and goes through optTime. A
    // row with a NULL is left out, so the reply's count covers listed cases only.
    for (std::size_t i = 0; i < 12; ++i)
        if (row.isNull(i)) return std::nullopt;
    // Severity is normalized to a level word, and latitude and longitude are sent as doubles.
    return json::Map{{"report_id", row.i64(0)},          {"case_code", row.str(1)},
                     {"animal_type", row.str(2)},        {"injury_type", row.str(3)},
                     {"injury_description", row.str(4)}, {"severity_level", normalizeVolunteerSeverity(row.str(5))},
                     {"location_lat", row.f64(6)},       {"location_lng", row.f64(7)},
                     {"location_address", row.str(8)},   {"province", row.str(9)},
                     {"image_url", row.str(10)},         {"status", row.str(11)},
                     {"created_at", row.optTime(12)}};
}

}  // namespace

// Lists the open cases in the volunteer's own province. A failed role lookup gives 404 and a
// different role gives 403, both through writeError, not writeJSONFailure.
void GetVolunteerCases(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    UserIdResult user = getVolunteerUserID(r);
    if (!user.ok()) return writeJSONFailure(w, 200, "ไม่พบ User ID");
    RoleResult role = getUserRole(user.id);
    if (!role.ok()) return writeError(w, 404, "ไม่พบข้อมูลผู้ใช้งาน");
    if (role.role != "volunteer") return writeError(w, 403, "บัญชีนี้ไม่ใช่อาสาสมัคร");

    sql::Result volunteer = DB->execute(kSelectWorkingArea, user.id);
    if (!volunteer || volunteer.empty()) return writeError(w, 404, "ไม่พบข้อมูลพื้นที่ของอาสาสมัคร");
    // This trimmed area is both the query's comparison value and the working_area echoed in the
    // reply.
    std::string area(trimSpace(volunteer.rows[0].str(0)));

    sql::Result open = DB->execute(kSelectOpenCases, area);
    if (!open) return writeError(w, 500, "ไม่สามารถโหลดรายการงานได้");
    json::Array cases;
    // Space is reserved for every row, though caseObject may drop some of them.
    cases.reserve(open.rows.size());
    for (const sql::Row& row : open.rows)
        if (auto c = caseObject(row)) cases.emplace_back(std::move(*c));

    // The count is taken before the array is moved into the reply map.
    std::size_t count = cases.size();
    writeJSON(w, json::Map{{"cases", std::move(cases)},
                           {"count", count},
                           {"success", true},
                           {"user_id", user.id},
                           {"working_area", area}});
}

// Takes one pending case in the volunteer's area for that volunteer. The online check comes before
// the body is decoded, and every write sits inside one transaction.
void AcceptVolunteerCase(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSONFailure(w, 405, "Method not allowed");
    std::int64_t userId = actingVolunteer(w, r);
    if (userId == 0) return;

    sql::Result volunteer = DB->execute(kSelectAcceptingVolunteer, userId);
    if (!volunteer || volunteer.empty()) return writeJSONFailure(w, 404, "ไม่พบข้อมูลอาสาสมัคร");
    const sql::Row& v = volunteer.rows[0];
    std::int64_t volunteerId = v.i64(0);
    std::string area(trimSpace(v.str(1)));
    // An offline volunteer is refused before the request body is read.
    if (!v.boolean(2)) return writeJSONFailure(w, 403, "กรุณาเปิดสถานะออนไลน์ก่อน");

    AcceptCaseRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeJSONFailure(w, 400, "ข้อมูลไม่ถูกต้อง");
    std::int64_t reportId = req.ReportID >= 1 ? req.ReportID : req.CaseID;
    if (reportId < 1) return writeJSONFailure(w, 400, "ไม่พบ case_id");

    // Every return before the commit rolls the transaction back.
    sql::Tx tx = DB->begin();
    if (!tx.ok()) return writeJSONFailure(w, 500, "เริ่ม Transaction ไม่ได้");
    sql::Result found = tx.execute(kSelectUnassignedCase, reportId);
    // The select already filters out assigned reports, so an unknown id and an already taken case
    // both give this same 409.
    if (!found || found.empty()) return writeJSONFailure(w, 409, "เคสนี้ถูกรับไปแล้ว หรือไม่พบเคส");
    std::string caseCode = found.rows[0].str(0);
    std::int64_t reporterId = found.rows[0].i64(2);
    // Both sides are trimmed, so a province of " Chiang Mai " matches an area of "Chiang Mai".
    if (trimSpace(found.rows[0].str(1)) != area) return writeJSONFailure(w, 403, "เคสนี้อยู่นอกพื้นที่");

    // Concurrent takers queue on the report row; once the first commits, the others'
    // condition no longer holds and they change nothing.
    sql::Result taken = tx.execute(kTakeCase, volunteerId, reportId);
    if (!taken) return writeJSONFailure(w, 500, taken.error);
    // affected == 0 means another taker committed first, or the report was unassigned but no
    // longer pending.
    if (taken.affected == 0) return writeJSONFailure(w, 409, "เคสนี้ถูกรับไปแล้ว");

    // The timeline result holds two errors that are checked at different points: closeError now,
    // and addError after the assignment insert. Both checks come before the commit.
    TimelineStep step = advanceTimeline(tx, "emergency", reportId, kAccepted);
    if (!step.closeError.empty()) return writeJSONFailure(w, 500, "อัปเดต tracking เก่าไม่สำเร็จ: " + step.closeError);
    if (!tx.execute(kInsertAssignment, reportId, volunteerId))
        return writeJSONFailure(w, 500, "บันทึก case_assignments ไม่สำเร็จ");
    if (!step.addError.empty()) return writeJSONFailure(w, 500, "บันทึก tracking ไม่สำเร็จ");

    // A missing notification does not undo the acceptance.
    std::string message = "เคส " + caseCode + " มีอาสาสมัครรับงานแล้ว";
    insertNotification(
        tx, {.userId = reporterId, .title = "มีอาสาสมัครรับเคสแล้ว", .message = message, .referenceId = reportId});
    // Only a failed commit, not a failed notification, turns the acceptance into an error.
    if (!tx.commit().empty()) return writeJSONFailure(w, 500, "commit ไม่สำเร็จ");

    writeJSON(w, json::Map{{"case_code", caseCode},
                           {"message", "รับเคสสำเร็จ"},
                           {"report_id", reportId},
                           {"status", "accepted"},
                           {"success", true},
                           {"volunteer_id", volunteerId}});
}

// Sets a progress status on a case the caller is assigned to. No check here keeps the steps in
// order, so any of the five statuses may follow any other.
void UpdateVolunteerCaseStatus(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSONFailure(w, 405, "Method not allowed");
    std::int64_t userId = actingVolunteer(w, r);
    if (userId == 0) return;

    sql::Result volunteer = DB->execute(kSelectVolunteerId, userId);
    if (!volunteer || volunteer.empty()) return writeJSONFailure(w, 404, "ไม่พบข้อมูลอาสาสมัคร");
    std::int64_t volunteerId = volunteer.rows[0].i64(0);

    UpdateCaseStatusRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeJSONFailure(w, 400, "ข้อมูลไม่ถูกต้อง");
    // The status must be one of the five exact spellings in kCaseSteps, or the request fails with
    // 400.
    const TimelineEntry* step = caseStep(req.Status);
    if (step == nullptr) return writeJSONFailure(w, 400, "สถานะไม่ถูกต้อง");

    // Every return before the commit rolls the transaction back.
    sql::Tx tx = DB->begin();
    if (!tx.ok()) return writeJSONFailure(w, 500, "เริ่ม Transaction ไม่ได้");
    // Only the assigned volunteer matches; the same status again still matches.
    sql::Result updated = tx.execute(kSetCaseStatus, req.Status, req.CaseID, volunteerId);
    if (!updated) return writeJSONFailure(w, 500, updated.error);
    // matched == 0 covers a missing report, another volunteer's case, and a CaseID of 0 when
    // case_id is absent.
    if (updated.matched == 0) return writeJSONFailure(w, 403, "ไม่พบเคสนี้ หรือคุณไม่ใช่ผู้รับผิดชอบ");

    // sql::ignore drops the result, so a missing or failing case_assignments row does not stop the
    // status change.
    sql::ignore(tx.execute(kSetAssignmentStatus, req.Status, req.CaseID, volunteerId));
    if (!advanceTimeline(tx, "emergency", req.CaseID, *step).addError.empty())
        return writeJSONFailure(w, 500, "บันทึก tracking ไม่สำเร็จ");

    sql::Result reporter = tx.execute(kSelectReporter, req.CaseID);
    // When the reporter read fails or finds nothing, the notification still goes out, with user id
    // 0 and an empty case code.
    std::int64_t reporterId = reporter && !reporter.empty() ? reporter.rows[0].i64(0) : 0;
    std::string caseCode = reporter && !reporter.empty() ? reporter.rows[0].str(1) : "";
    // The message is the case code, " : ", then the step's Thai description.
    std::string message = "เคส " + caseCode + " : " + std::string(step->description);
    insertNotification(tx,
                       {.userId = reporterId, .title = "อัปเดตสถานะเคส", .message = message, .referenceId = req.CaseID});
    if (!tx.commit().empty()) return writeJSONFailure(w, 500, "commit ไม่สำเร็จ");

    // req.Status equals step->status here, because caseStep matched it exactly.
    writeJSON(w, json::Map{{"message", "อัปเดตสถานะสำเร็จ"}, {"status", req.Status}, {"success", true}});
}

}  // namespace pawlert
