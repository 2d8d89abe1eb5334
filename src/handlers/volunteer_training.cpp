// Training courses and their quiz results. The quiz runs in the client; the service
// records the score. A result of at least 70 percent waits for an administrator's
// approval, a lower one is rejected at once. Only the active courses 1, 2 and 3 exist here.
#include <optional>

#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// This matches any volunteer row, approved or not, unlike the case handlers.
constexpr std::string_view kSelectVolunteerId = "SELECT volunteer_id FROM volunteers WHERE user_id = ? LIMIT 1";
// Each active course with the volunteer's latest attempt at it (highest attempt number,
// then highest result id), if any.
constexpr std::string_view kSelectCourses =
    "SELECT t.training_id, t.title, COALESCE(t.description, ''), COALESCE(t.content, ''),"
    " COALESCE(t.video_url, ''), COALESCE(t.passing_score, 70), COALESCE(t.duration_minutes, 0), t.is_active,"
    " COALESCE(q.score, 0), COALESCE(q.total_questions, 0), COALESCE(q.is_passed, 0),"
    " COALESCE(q.approval_status, 'not_started'), COALESCE(q.attempt_number, 0), q.completed_at, q.approved_at,"
    " COALESCE(q.result_id, 0)"
    " FROM volunteer_training t"
    " LEFT JOIN volunteer_quiz_results q ON q.result_id = ("
    "  SELECT l.result_id FROM volunteer_quiz_results l WHERE l.volunteer_id = ? AND l.training_id = t.training_id"
    "  ORDER BY l.attempt_number DESC, l.result_id DESC LIMIT 1)"
    " WHERE t.is_active = 1 AND t.training_id IN (1, 2, 3)"
    " ORDER BY t.training_id ASC";
// The result is 0 or 1. The IN list holds the same ids 1–3 as the range check on kCourseCount.
constexpr std::string_view kCountActiveCourse =
    "SELECT COUNT(*) FROM volunteer_training WHERE training_id = ? AND is_active = 1 AND training_id IN (1, 2, 3)";
// The latest attempt is chosen with the same order as the subquery in kSelectCourses: highest
// attempt number, then highest result id.
constexpr std::string_view kSelectLatestAttempt =
    "SELECT result_id, approval_status, attempt_number FROM volunteer_quiz_results"
    " WHERE volunteer_id = ? AND training_id = ? ORDER BY attempt_number DESC, result_id DESC LIMIT 1";
// This runs only when the latest-attempt read fails, to still get the next attempt number.
constexpr std::string_view kSelectMaxAttempt =
    "SELECT COALESCE(MAX(attempt_number), 0) FROM volunteer_quiz_results WHERE volunteer_id = ? AND training_id = ?";
// A new result has no approver and no approval time, and its completed_at is the insert time.
constexpr std::string_view kInsertResult =
    "INSERT INTO volunteer_quiz_results (volunteer_id, training_id, score, total_questions, is_passed,"
    " approval_status, approved_at, approved_by, attempt_number, completed_at)"
    " VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, ?, NOW())";
// The percentage uses decimal division to four places, as MySQL divides by default
// (MariaDB keeps more places inside an expression unless rounded).
constexpr std::string_view kSelectPending =
    "SELECT q.result_id, q.volunteer_id, q.training_id, t.title, q.score, q.total_questions,"
    " CASE WHEN q.total_questions > 0 THEN ROUND(q.score / q.total_questions, 4) * 100 ELSE 0 END,"
    " q.approval_status, q.completed_at"
    " FROM volunteer_quiz_results q JOIN volunteer_training t ON t.training_id = q.training_id"
    " WHERE q.approval_status = 'pending' AND q.is_passed = 1 AND t.is_active = 1 AND t.training_id IN (1, 2, 3)"
    " ORDER BY q.completed_at ASC, q.result_id ASC";
// The oldest waiting result is chosen by training id alone, across all volunteers, by completion
// time and then result id.
constexpr std::string_view kSelectOldestPending =
    "SELECT result_id FROM volunteer_quiz_results WHERE training_id = ? AND approval_status = 'pending'"
    " ORDER BY completed_at ASC, result_id ASC LIMIT 1";
// The pending guard means a second approval of the same result affects 0 rows. is_passed is set to
// 1 as the result is approved.
constexpr std::string_view kApproveResult =
    "UPDATE volunteer_quiz_results SET approval_status = 'approved', approved_at = NOW(), approved_by = ?,"
    " is_passed = 1 WHERE result_id = ? AND approval_status = 'pending'";
// A rejection clears the approver fields, and the same pending guard applies.
constexpr std::string_view kRejectResult =
    "UPDATE volunteer_quiz_results SET approval_status = 'rejected', approved_at = NULL, approved_by = NULL"
    " WHERE result_id = ? AND approval_status = 'pending'";

// Compared with >=, so 3 of 4 gives 75 and waits as pending, while 2 of 3 gives about 66.67 and is
// rejected.
constexpr double kPassPercent = 70;
// Submissions must name a course from 1 up to this number, and the overview reply reports it as
// total_courses.
constexpr int kCourseCount = 3;

// TrainingID is preferred over CourseID, and TotalQuestions over Total, whenever it is at least 1.
struct TrainingSubmitRequest {
    std::int64_t UserID = 0;
    std::int64_t TrainingID = 0;
    std::int64_t CourseID = 0;
    std::int64_t Score = 0;
    std::int64_t TotalQuestions = 0;
    std::int64_t Total = 0;
    static constexpr std::string_view jsonName = "TrainingSubmitRequest";
    json::Fields jsonFields() {
        return {{"user_id", &UserID}, {"training_id", &TrainingID},         {"course_id", &CourseID},
                {"score", &Score},    {"total_questions", &TotalQuestions}, {"total", &Total}};
    }
};

// A decision names either a result id or a course; AdminID is checked only for approvals.
struct TrainingDecisionRequest {
    std::int64_t ResultID = 0;
    std::int64_t TrainingID = 0;
    std::int64_t AdminID = 0;
    static constexpr std::string_view jsonName = "TrainingDecisionRequest";
    json::Fields jsonFields() {
        return {{"result_id", &ResultID}, {"training_id", &TrainingID}, {"admin_id", &AdminID}};
    }
};

// Every training reply goes out with kJsonUtf8 and the given HTTP status.
void trainingJSON(Response& w, int status, json::Map reply) { writeJSON(w, std::move(reply), status, kJsonUtf8); }

// The method must match exactly; any other method gets a JSON 405.
bool allowTrainingMethod(Response& w, const Request& r, std::string_view method) {
    if (r.method == method) return true;
    writeJSONFailure(w, 405, "Method not allowed");
    return false;
}

// The volunteer record of a user; nothing when there is none or it cannot be read.
std::optional<std::int64_t> getVolunteerIDByUserID(std::int64_t userId) {
    // A failed read and a missing row both give nullopt, so callers answer 404 for either.
    sql::Result res = DB->execute(kSelectVolunteerId, userId);
    if (!res || res.empty()) return std::nullopt;
    return res.rows[0].i64(0);
}

// For example, 3 of 4 gives 75.0; a total below 1 gives 0 instead of dividing.
double percentOf(std::int64_t score, std::int64_t total) { return total < 1 ? 0 : double(score) / double(total) * 100; }

// Only approved courses count. 0 gives none, 1 bronze, 2 silver, and 3 or more gold.
std::string_view trainingLevel(int approvedCourses) {
    switch (approvedCourses) {
        case 0:
            return "none";
        case 1:
            return "bronze";
        case 2:
            return "silver";
        default:
            return "gold";
    }
}

// What an administrator's decision on a waiting result does and says.
struct Decision {
    // The guarded UPDATE to run; storesApprover decides whether the admin id goes before the
    // result id.
    std::string_view update;
    bool storesApprover;  // the update takes the administrator's id first
    std::string_view status;
    std::string_view done;
    std::string_view failedPrefix;
    // The status used when no row changed: 400 for an approval, 404 for a rejection.
    int unchangedStatus;
    std::string_view unchanged;
};

constexpr Decision kApproval{kApproveResult,
                             true,
                             "approved",
                             "อนุมัติหลักสูตรเรียบร้อยแล้ว",
                             "อนุมัติหลักสูตรไม่สำเร็จ: ",
                             400,
                             "ไม่พบรายการ หรือรายการถูกอนุมัติแล้ว"};
constexpr Decision kRejection{kRejectResult,
                              false,
                              "rejected",
                              "ปฏิเสธหลักสูตรแล้ว",
                              "ปฏิเสธหลักสูตรไม่สำเร็จ: ",
                              404,
                              "ไม่พบรายการ หรือรายการไม่ได้อยู่ในสถานะรออนุมัติ"};

// Decodes the body, checks the approver, picks a result when only a course is named, then runs the
// guarded update; both admin endpoints share this flow.
void decideTraining(Response& w, const Request& r, const Decision& d) {
    if (!allowTrainingMethod(w, r, "POST")) return;
    TrainingDecisionRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeJSONFailure(w, 400, "Invalid JSON");
    // The approver is stored, so the named administrator must be the token's own user.
    if (d.storesApprover && !verifyClaim(r, req.AdminID)) return writeError(w, 401, "Unauthorized");

    // Without a result id, the oldest waiting result of the course, whichever volunteer's.
    if (req.ResultID < 1 && req.TrainingID > 0) {
        // Falls back to the oldest pending result of the named course, whichever volunteer it
        // belongs to.
        sql::Result oldest = DB->execute(kSelectOldestPending, req.TrainingID);
        if (!oldest || oldest.empty()) return writeJSONFailure(w, 404, "ไม่พบผลสอบที่รออนุมัติ");
        req.ResultID = oldest.rows[0].i64(0);
    }
    // Reached when neither a usable result id nor a positive training id was given.
    if (req.ResultID < 1) return writeJSONFailure(w, 400, "กรุณาระบุ result_id หรือ training_id");

    // Guarded by the pending state: of two decisions on one result only the first applies.
    sql::Result res =
        d.storesApprover ? DB->execute(d.update, req.AdminID, req.ResultID) : DB->execute(d.update, req.ResultID);
    if (!res) return writeJSONFailure(w, 500, std::string(d.failedPrefix) + res.error);
    // affected == 0 means the result does not exist or is no longer pending.
    if (res.affected == 0) return writeJSONFailure(w, d.unchangedStatus, d.unchanged);

    trainingJSON(w, 200, {{"message", d.done}, {"result_id", req.ResultID}, {"status", d.status}, {"success", true}});
}

}  // namespace

// The user id comes only from the query string and must match the verified claim.
void GetVolunteerTraining(Response& w, const Request& r) {
    if (!allowTrainingMethod(w, r, "GET")) return;
    std::string idText = r.query("user_id");
    if (idText.empty()) return writeJSONFailure(w, 400, "Missing user_id");
    std::int64_t userId = 0;
    if (!parseInt(idText, userId).empty() || userId < 1 || !verifyClaim(r, userId))
        return writeJSONFailure(w, 400, "Invalid user_id");

    std::optional<std::int64_t> volunteerId = getVolunteerIDByUserID(userId);
    if (!volunteerId) return writeJSONFailure(w, 404, "ไม่พบข้อมูลอาสาสมัคร");

    sql::Result res = DB->execute(kSelectCourses, *volunteerId);
    if (!res) return writeJSONFailure(w, 500, "โหลดข้อมูลหลักสูตรไม่สำเร็จ: " + res.error);

    json::Array courses;
    // Both counts come from the latest attempt of each course. A course never attempted shows
    // "not_started" and counts toward neither.
    int approved = 0, pending = 0;
    for (const sql::Row& row : res.rows) {
        std::string status = row.str(11);
        approved += status == "approved";
        pending += status == "pending";
        // A course never attempted has score and total both 0, so percentOf reports 0.
        std::int64_t score = row.i64(8), total = row.i64(9);
        courses.push_back(json::Map{{"approved_at", row.optTime(14)},
                                    {"attempt_number", row.i64(12)},
                                    {"completed_at", row.optTime(13)},
                                    {"content", row.str(3)},
                                    {"course_id", row.i64(0)},
                                    {"course_name", row.str(1)},
                                    {"description", row.str(2)},
                                    {"duration_minutes", row.i64(6)},
                                    {"is_active", row.boolean(7)},
                                    {"is_passed", row.boolean(10)},
                                    {"passing_score", row.i64(5)},
                                    {"result_id", row.i64(15)},
                                    {"score", score},
                                    {"score_percent", percentOf(score, total)},
                                    {"status", status},
                                    {"title", row.str(1)},
                                    {"total_questions", total},
                                    {"training_id", row.i64(0)},
                                    {"video_url", row.str(4)}});
    }

    // Several keys repeat the same counts. can_enter_volunteer is true once at least one course is
    // approved.
    trainingJSON(w, 200,
                 {{"can_enter_volunteer", approved > 0},
                  {"completed_count", approved},
                  {"courses", std::move(courses)},
                  {"level", trainingLevel(approved)},
                  {"passed_courses", approved},
                  {"pending_count", pending},
                  {"pending_courses", pending},
                  {"success", true},
                  {"total_courses", kCourseCount},
                  {"user_id", userId},
                  {"volunteer_id", *volunteerId}});
}

// Records one quiz result. It validates the ids and numbers, stops early when the course already
// has a pending or approved result, and otherwise inserts the next attempt.
void SubmitVolunteerTraining(Response& w, const Request& r) {
    if (!allowTrainingMethod(w, r, "POST")) return;
    TrainingSubmitRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeJSONFailure(w, 400, "Invalid JSON");
    std::int64_t courseId = req.TrainingID >= 1 ? req.TrainingID : req.CourseID;
    std::int64_t total = req.TotalQuestions >= 1 ? req.TotalQuestions : req.Total;

    if (req.UserID < 1 || !verifyClaim(r, req.UserID)) return writeJSONFailure(w, 400, "Invalid user_id");
    // Only courses 1 to 3 are accepted; kCountActiveCourse then checks that the course is active.
    if (courseId < 1 || courseId > kCourseCount) return writeJSONFailure(w, 400, "หลักสูตรต้องอยู่ระหว่าง 1 ถึง 3");
    if (total < 1) return writeJSONFailure(w, 400, "Invalid total_questions");
    // The score must lie between 0 and the total, so 5 of 4 is rejected.
    if (req.Score < 0 || req.Score > total) return writeJSONFailure(w, 400, "Invalid score");

    std::optional<std::int64_t> volunteerId = getVolunteerIDByUserID(req.UserID);
    if (!volunteerId) return writeJSONFailure(w, 404, "ไม่พบข้อมูลอาสาสมัคร");

    sql::Result course = DB->execute(kCountActiveCourse, courseId);
    if (!course) return writeJSONFailure(w, 500, "ตรวจสอบหลักสูตรไม่สำเร็จ: " + course.error);
    if (course.empty() || course.rows[0].i64(0) == 0) return writeJSONFailure(w, 404, "ไม่พบหลักสูตร");

    // A pass that waits for approval, or one already approved, ends the course: nothing is written.
    sql::Result latest = DB->execute(kSelectLatestAttempt, *volunteerId, courseId);
    // When the latest read succeeds but finds no row, this stays 1, the first attempt.
    std::int64_t attempt = 1;
    if (latest && !latest.empty()) {
        const sql::Row& row = latest.rows[0];
        std::string status = row.str(1);
        if (status == "approved" || status == "pending")
            return trainingJSON(w, 200,
                                {{"message", status == "approved" ? "หลักสูตรนี้ผ่านและได้รับการอนุมัติแล้ว"
                                                                  : "หลักสูตรนี้สอบผ่านแล้ว และกำลังรอแอดมินอนุมัติ"},
                                 {"passed", true},
                                 {"result_id", row.i64(0)},
                                 {"status", status},
                                 {"success", true},
                                 {"training_id", courseId},
                                 {"volunteer_id", *volunteerId}});
        // A latest result that was rejected leads to the next number: attempt 2 becomes 3.
        attempt = row.i64(2) + 1;
    } else if (!latest) {
        sql::Result max = DB->execute(kSelectMaxAttempt, *volunteerId, courseId);
        if (!max) return writeJSONFailure(w, 500, "ตรวจสอบจำนวนครั้งที่สอบไม่สำเร็จ: " + max.error);
        attempt = (max.empty() ? 0 : max.rows[0].i64(0)) + 1;
    }

    // The percentage is computed here and not stored; the row keeps the raw score and total.
    double percent = percentOf(req.Score, total);
    bool passed = percent >= kPassPercent;
    // A failing result is stored as rejected at once and never waits for an administrator.
    std::string_view status = passed ? "pending" : "rejected";
    sql::Result res = DB->execute(kInsertResult, *volunteerId, courseId, req.Score, total, passed, status, attempt);
    if (!res) return writeJSONFailure(w, 500, "บันทึกผลสอบไม่สำเร็จ: " + res.error);

    trainingJSON(w, 200,
                 {{"message", passed ? "สอบผ่านแล้ว รอแอดมินอนุมัติ" : "ยังไม่ผ่านเกณฑ์ 70%"},
                  {"passed", passed},
                  {"percent", percent},
                  {"result_id", res.insertId},
                  {"score", req.Score},
                  {"status", status},
                  {"success", true},
                  {"total", total},
                  {"training_id", courseId},
                  {"volunteer_id", *volunteerId}});
}

// Lists pending, passed results of active courses 1–3, oldest first. score_percent comes from SQL,
// so 2 of 3 gives ROUND(0.6667, 4) * 100 = 66.67.
void AdminGetPendingVolunteerTraining(Response& w, const Request& r) {
    if (!allowTrainingMethod(w, r, "GET")) return;
    sql::Result res = DB->execute(kSelectPending);
    if (!res) return writeJSONFailure(w, 500, "โหลดรายการรออนุมัติไม่สำเร็จ: " + res.error);

    json::Array items;
    for (const sql::Row& row : res.rows) {
        items.push_back(json::Map{{"completed_at", row.optTime(8)},
                                  {"course_id", row.i64(2)},
                                  {"course_name", row.str(3)},
                                  {"result_id", row.i64(0)},
                                  {"score", row.i64(4)},
                                  {"score_percent", row.f64(6)},
                                  {"status", row.str(7)},
                                  {"submitted_at", row.optTime(8)},
                                  {"title", row.str(3)},
                                  {"total_questions", row.i64(5)},
                                  {"training_id", row.i64(2)},
                                  {"volunteer_id", row.i64(1)}});
    }
    trainingJSON(w, 200, {{"count", items.size()}, {"items", std::move(items)}, {"success", true}});
}

// Runs decideTraining with kApproval, which stores the verified admin id.
void AdminApproveVolunteerTraining(Response& w, const Request& r) { decideTraining(w, r, kApproval); }

// Runs decideTraining with kRejection, which needs no admin id and clears the approver fields.
void AdminRejectVolunteerTraining(Response& w, const Request& r) { decideTraining(w, r, kRejection); }

}  // namespace pawlert
