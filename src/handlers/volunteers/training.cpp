// Training courses and their quiz results. The quiz runs in the client; the service
// records the score. A result of at least 70 percent waits for an administrator's
// approval, a lower one is rejected at once. Only the active courses 1, 2 and 3 exist here.
#include <optional>

#include "core/reply.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/rows_volunteers.hpp"

namespace pawlert {
namespace {

// Each active course with the volunteer's latest attempt at it (highest attempt number,
// then highest result id), if any.
constexpr std::string_view kSelectCourses =
    "SELECT t.training_id, t.title, COALESCE(t.description, '') AS description, COALESCE(t.content, '') AS content,"
    " COALESCE(t.video_url, '') AS video_url, COALESCE(t.passing_score, 70) AS passing_score,"
    " COALESCE(t.duration_minutes, 0) AS duration_minutes, t.is_active, COALESCE(q.score, 0) AS score,"
    " COALESCE(q.total_questions, 0) AS total_questions, COALESCE(q.is_passed, 0) AS is_passed,"
    " COALESCE(q.approval_status, 'not_started') AS approval_status,"
    " COALESCE(q.attempt_number, 0) AS attempt_number, q.completed_at, q.approved_at,"
    " COALESCE(q.result_id, 0) AS result_id"
    " FROM volunteer_training t"
    " LEFT JOIN volunteer_quiz_results q ON q.result_id = ("
    "  SELECT l.result_id FROM volunteer_quiz_results l WHERE l.volunteer_id = ? AND l.training_id = t.training_id"
    "  ORDER BY l.attempt_number DESC, l.result_id DESC LIMIT 1)"
    " WHERE t.is_active = 1 AND t.training_id IN (1, 2, 3)"
    " ORDER BY t.training_id ASC";
// The count is 1 only when the id names an active course among 1, 2 and 3, and 0 otherwise; the
// submit handler answers 0 with 404.
constexpr std::string_view kCountActiveCourse =
    "SELECT COUNT(*) AS n FROM volunteer_training WHERE training_id = ? AND is_active = 1 AND training_id IN (1, 2, 3)";
// Same ordering as the subquery in kSelectCourses, so the submit check sees the same attempt the
// course list shows.
constexpr std::string_view kSelectLatestAttempt =
    "SELECT result_id, approval_status, attempt_number FROM volunteer_quiz_results"
    " WHERE volunteer_id = ? AND training_id = ? ORDER BY attempt_number DESC, result_id DESC LIMIT 1";
// Run only when the latest-attempt lookup fails. COALESCE turns "no results yet" into 0, so the
// next attempt number is 1.
constexpr std::string_view kSelectMaxAttempt =
    "SELECT COALESCE(MAX(attempt_number), 0) AS n FROM volunteer_quiz_results WHERE volunteer_id = ?"
    " AND training_id = ?";
// approved_at and approved_by start NULL and only the approval update fills them; completed_at is
// the insert time.
constexpr std::string_view kInsertResult =
    "INSERT INTO volunteer_quiz_results (volunteer_id, training_id, score, total_questions, is_passed,"
    " approval_status, approved_at, approved_by, attempt_number, completed_at)"
    " VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, ?, NOW())";
// The percentage uses decimal division to four places, as MySQL divides by default
// (MariaDB keeps more places inside an expression unless rounded).
constexpr std::string_view kSelectPending =
    "SELECT q.result_id, q.volunteer_id, q.training_id, t.title, q.score, q.total_questions,"
    " CASE WHEN q.total_questions > 0 THEN ROUND(q.score / q.total_questions, 4) * 100 ELSE 0 END AS score_percent,"
    " q.approval_status, q.completed_at"
    " FROM volunteer_quiz_results q JOIN volunteer_training t ON t.training_id = q.training_id"
    " WHERE q.approval_status = 'pending' AND q.is_passed = 1 AND t.is_active = 1 AND t.training_id IN (1, 2, 3)"
    " ORDER BY q.completed_at ASC, q.result_id ASC";
// Filters only by course and pending state, across every volunteer; the oldest completion wins,
// and ties go to the lower result id.
constexpr std::string_view kSelectOldestPending =
    "SELECT result_id FROM volunteer_quiz_results WHERE training_id = ? AND approval_status = 'pending'"
    " ORDER BY completed_at ASC, result_id ASC LIMIT 1";
// The pending guard makes a second decision on the same result change no rows. Approval also
// forces is_passed to 1.
constexpr std::string_view kApproveResult =
    "UPDATE volunteer_quiz_results SET approval_status = 'approved', approved_at = NOW(), approved_by = ?,"
    " is_passed = 1 WHERE result_id = ? AND approval_status = 'pending'";
// Clears the approver fields and leaves is_passed as it was.
constexpr std::string_view kRejectResult =
    "UPDATE volunteer_quiz_results SET approval_status = 'rejected', approved_at = NULL, approved_by = NULL"
    " WHERE result_id = ? AND approval_status = 'pending'";

// Compared with the double from percentOf: 3 of 4 is 75 and passes, 2 of 3 is about 66.67 and
// fails.
constexpr double kPassPercent = 70;
// Bounds the course ids accepted on submit and is reported as total_courses; the SQL above lists
// the same three ids by hand.
constexpr int kCourseCount = 3;

// Course and question count each have two spellings; the handler takes training_id and
// total_questions when they are at least 1, else course_id and total.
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

// A decision names either a result_id or a training_id. admin_id matters only for approval, where
// it is stored as the approver.
struct TrainingDecisionRequest {
    std::int64_t ResultID = 0;
    std::int64_t TrainingID = 0;
    std::int64_t AdminID = 0;
    static constexpr std::string_view jsonName = "TrainingDecisionRequest";
    json::Fields jsonFields() {
        return {{"result_id", &ResultID}, {"training_id", &TrainingID}, {"admin_id", &AdminID}};
    }
};

// A total below 1 yields 0 instead of dividing, so a course with no attempt shows 0 percent. For
// example, 3 of 4 gives 75.
double percentOf(std::int64_t score, std::int64_t total) { return total < 1 ? 0 : double(score) / double(total) * 100; }

// Maps the count of approved courses to a level name: 0 is none, 1 bronze, 2 silver, and any
// higher count gold.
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
    // The guarded UPDATE run for this decision.
    std::string_view update;
    bool storesApprover;  // the update takes the administrator's id first
    // Status word sent in the success reply.
    std::string_view status;
    std::string_view done;
    // Put before the database error text in the 500 reply.
    std::string_view failedPrefix;
    // Status and message used when the update changes no row: 400 for approval, 404 for rejection.
    int unchangedStatus;
    std::string_view unchanged;
};

// Approval binds the administrator's id, so the caller's identity is checked first.
constexpr Decision kApproval{kApproveResult,
                             true,
                             "approved",
                             "อนุมัติหลักสูตรเรียบร้อยแล้ว",
                             "อนุมัติหลักสูตรไม่สำเร็จ: ",
                             400,
                             "ไม่พบรายการ หรือรายการถูกอนุมัติแล้ว"};
// Rejection stores no approver, so no identity check beyond the route's admin flag runs.
constexpr Decision kRejection{kRejectResult,
                              false,
                              "rejected",
                              "ปฏิเสธหลักสูตรแล้ว",
                              "ปฏิเสธหลักสูตรไม่สำเร็จ: ",
                              404,
                              "ไม่พบรายการ หรือรายการไม่ได้อยู่ในสถานะรออนุมัติ"};

// Both administrator decisions run through here in one order: decode the body, resolve the result
// id, check the approver when one is stored, then run the guarded update.
core::Task<void> decideTraining(Context& ctx, const Decision& d) {
    TrainingDecisionRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "Invalid JSON");

    // Without a result id, the oldest waiting result of the course, whichever volunteer's.
    if (req.ResultID < 1 && req.TrainingID > 0) {
        // A failed query also leaves row empty, so a database error and an empty queue both give
        // this 404.
        auto oldest = co_await ctx.store().selectOne<store::TrainingResultIdRow>(kSelectOldestPending, req.TrainingID);
        if (!oldest.row) co_return ctx.fail(404, "ไม่พบผลสอบที่รออนุมัติ");
        req.ResultID = oldest.row->result_id;
    }
    // Only reached when neither id was above zero.
    if (req.ResultID < 1) co_return ctx.fail(400, "กรุณาระบุ result_id หรือ training_id");
    // The approver is stored, so the named administrator must be the token's own user.
    if (d.storesApprover) {
        // kTrainingApprover is deferred, so the body's admin_id is checked here. When the check
        // does not hold, the handler returns without replying itself.
        if (const bool holds = !co_await ctx.identifyId(req.AdminID); holds) co_return;
    }

    // Guarded by the pending state: of two decisions on one result only the first applies.
    sql::Result res;
    // The approve UPDATE takes two values (approver, then result id) and the reject UPDATE takes
    // one; storesApprover picks the argument list.
    if (d.storesApprover)
        res = co_await ctx.store().execute(d.update, req.AdminID, req.ResultID);
    else
        res = co_await ctx.store().execute(d.update, req.ResultID);
    if (!res) co_return ctx.fail(500, std::string(d.failedPrefix) + res.error);
    // Zero rows means the result id does not exist or is no longer pending, for example when the
    // same result was already decided.
    if (res.affected == 0) co_return ctx.fail(d.unchangedStatus, d.unchanged);

    ctx.reply(json::Map{{"message", d.done}, {"result_id", req.ResultID}, {"status", d.status}, {"success", true}});
}

}  // namespace

// The route's rule has found the volunteer record (approval is not required).
core::Task<void> GetVolunteerTraining(Context& ctx) {
    // Set by the kTrainee rule, which requires a volunteer record in any approval state before
    // this runs.
    std::int64_t volunteerId = ctx.volunteer->volunteerId;
    // One row per active course among 1 to 3. A course never attempted still appears, as
    // not_started with zero score and totals.
    auto found = co_await ctx.store().select<store::TrainingCourseRow>(kSelectCourses, volunteerId);
    if (!found.ok()) co_return ctx.fail(500, "โหลดข้อมูลหลักสูตรไม่สำเร็จ: " + found.error);

    json::Array courses;
    int approved = 0, pending = 0;
    for (const store::TrainingCourseRow& row : found) {
        // Each comparison adds 1 or 0. Only the latest attempt per course counts, so a course
        // whose newest result was rejected is not counted as approved.
        approved += row.approval_status == "approved";
        pending += row.approval_status == "pending";
        // course_id and training_id, and course_name and title, carry the same values under both
        // names.
        courses.push_back(json::Map{{"approved_at", row.approved_at},
                                    {"attempt_number", row.attempt_number},
                                    {"completed_at", row.completed_at},
                                    {"content", row.content},
                                    {"course_id", row.training_id},
                                    {"course_name", row.title},
                                    {"description", row.description},
                                    {"duration_minutes", row.duration_minutes},
                                    {"is_active", row.is_active},
                                    {"is_passed", row.is_passed},
                                    {"passing_score", row.passing_score},
                                    {"result_id", row.result_id},
                                    {"score", row.score},
                                    {"score_percent", percentOf(row.score, row.total_questions)},
                                    {"status", row.approval_status},
                                    {"title", row.title},
                                    {"total_questions", row.total_questions},
                                    {"training_id", row.training_id},
                                    {"video_url", row.video_url}});
    }

    // One approved course is enough to enter as a volunteer. The level follows the same count, for
    // example 2 approved gives silver; completed_count and passed_courses repeat it.
    ctx.reply(json::Map{{"can_enter_volunteer", approved > 0},
                        {"completed_count", approved},
                        {"courses", std::move(courses)},
                        {"level", trainingLevel(approved)},
                        {"passed_courses", approved},
                        {"pending_count", pending},
                        {"pending_courses", pending},
                        {"success", true},
                        {"total_courses", kCourseCount},
                        {"user_id", ctx.userId},
                        {"volunteer_id", volunteerId}});
}

// The acting user is the body's user_id (a deferred rule, applied in two steps: the claim
// before the course checks, the volunteer record after them).
core::Task<void> SubmitVolunteerTraining(Context& ctx) {
    TrainingSubmitRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "Invalid JSON");
    // For example, training_id 0 with course_id 2 gives course 2, while training_id 3 wins over
    // any course_id.
    std::int64_t courseId = req.TrainingID >= 1 ? req.TrainingID : req.CourseID;
    std::int64_t total = req.TotalQuestions >= 1 ? req.TotalQuestions : req.Total;

    // The claimed user is checked before any input checks. When the claim does not hold, the
    // handler returns without replying itself.
    if (const bool holds = !co_await ctx.claimId(req.UserID); holds) co_return;
    if (courseId < 1 || courseId > kCourseCount) co_return ctx.fail(400, "หลักสูตรต้องอยู่ระหว่าง 1 ถึง 3");
    if (total < 1) co_return ctx.fail(400, "Invalid total_questions");
    // A score of 0 is accepted; a score above the question count is not.
    if (req.Score < 0 || req.Score > total) co_return ctx.fail(400, "Invalid score");
    // The volunteer record is loaded only after the input passes, so bad input is refused without
    // a record lookup.
    if (const bool holds = !co_await ctx.requirements(); holds) co_return;
    std::int64_t volunteerId = ctx.volunteer->volunteerId;

    // Also requires the course to be active, which the range check above cannot see.
    auto course = co_await ctx.store().selectOne<store::CountRow>(kCountActiveCourse, courseId);
    if (!course.ok()) co_return ctx.fail(500, "ตรวจสอบหลักสูตรไม่สำเร็จ: " + course.error);
    if (!course.row || course.row->n == 0) co_return ctx.fail(404, "ไม่พบหลักสูตร");

    // A pass that waits for approval, or one already approved, ends the course: nothing is written.
    auto latest =
        co_await ctx.store().selectOne<store::TrainingAttemptRow>(kSelectLatestAttempt, volunteerId, courseId);
    std::int64_t attempt = 1;
    // Only an approved or pending latest attempt stops here. After a rejected attempt 2, the new
    // row becomes attempt 3.
    if (const auto& row = latest.row) {
        const std::string& status = row->approval_status;
        if (status == "approved" || status == "pending")
            co_return ctx.reply(json::Map{{"message", status == "approved" ? "หลักสูตรนี้ผ่านและได้รับการอนุมัติแล้ว"
                                                                           : "หลักสูตรนี้สอบผ่านแล้ว และกำลังรอแอดมินอนุมัติ"},
                                          {"passed", true},
                                          {"result_id", row->result_id},
                                          {"status", status},
                                          {"success", true},
                                          {"training_id", courseId},
                                          {"volunteer_id", volunteerId}});
        attempt = row->attempt_number + 1;
    } else if (!latest.ok()) {
        auto max = co_await ctx.store().selectOne<store::CountRow>(kSelectMaxAttempt, volunteerId, courseId);
        if (!max.ok()) co_return ctx.fail(500, "ตรวจสอบจำนวนครั้งที่สอบไม่สำเร็จ: " + max.error);
        attempt = (max.row ? max.row->n : 0) + 1;
    }

    double percent = percentOf(req.Score, total);
    // A pass is stored as pending for an administrator, and a fail is stored as rejected at once,
    // for example 2 of 3.
    bool passed = percent >= kPassPercent;
    std::string_view status = passed ? "pending" : "rejected";
    sql::Result res =
        co_await ctx.store().execute(kInsertResult, volunteerId, courseId, req.Score, total, passed, status, attempt);
    if (!res) co_return ctx.fail(500, "บันทึกผลสอบไม่สำเร็จ: " + res.error);

    // percent is the unrounded double from percentOf, while the pending list's score_percent is
    // rounded in SQL.
    ctx.reply(json::Map{{"message", passed ? "สอบผ่านแล้ว รอแอดมินอนุมัติ" : "ยังไม่ผ่านเกณฑ์ 70%"},
                        {"passed", passed},
                        {"percent", percent},
                        {"result_id", res.insertId},
                        {"score", req.Score},
                        {"status", status},
                        {"success", true},
                        {"total", total},
                        {"training_id", courseId},
                        {"volunteer_id", volunteerId}});
}

core::Task<void> AdminGetPendingVolunteerTraining(Context& ctx) {
    // Only passed, pending results on active courses 1 to 3 are listed, the earliest completion
    // first.
    auto pending = co_await ctx.store().select<store::PendingTrainingRow>(kSelectPending);
    if (!pending.ok()) co_return ctx.fail(500, "โหลดรายการรออนุมัติไม่สำเร็จ: " + pending.error);

    json::Array items;
    for (const store::PendingTrainingRow& row : pending) {
        // completed_at is sent both as completed_at and as submitted_at.
        items.push_back(json::Map{{"completed_at", row.completed_at},
                                  {"course_id", row.training_id},
                                  {"course_name", row.title},
                                  {"result_id", row.result_id},
                                  {"score", row.score},
                                  {"score_percent", row.score_percent},
                                  {"status", row.approval_status},
                                  {"submitted_at", row.completed_at},
                                  {"title", row.title},
                                  {"total_questions", row.total_questions},
                                  {"training_id", row.training_id},
                                  {"volunteer_id", row.volunteer_id}});
    }
    ctx.reply(json::Map{{"count", items.size()}, {"items", std::move(items)}, {"success", true}});
}

// Differs from rejection only by its Decision.
core::Task<void> AdminApproveVolunteerTraining(Context& ctx) { return decideTraining(ctx, kApproval); }

core::Task<void> AdminRejectVolunteerTraining(Context& ctx) { return decideTraining(ctx, kRejection); }

}  // namespace pawlert
