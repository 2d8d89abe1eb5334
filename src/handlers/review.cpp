// Reviews of volunteers: once a case is finished its reporter rates the assigned
// volunteer, once per case. A review names its case by report id alone, looked up among
// emergency reports first, then deceased reports.
#include "handlers/review.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// Both case queries return the same three columns in the same order (reporter, volunteer, status),
// so getAssignmentInfo reads either result with the same indexes; COALESCE turns an unassigned
// volunteer into 0, which every caller reads as "no volunteer".
constexpr std::string_view kSelectEmergencyCase =
    "SELECT user_id, COALESCE(assigned_volunteer_id, 0), status FROM emergency_reports WHERE report_id = ? LIMIT 1";
constexpr std::string_view kSelectDeceasedCase =
    "SELECT user_id, COALESCE(assigned_volunteer_id, 0), status FROM deceased_reports WHERE report_id = ? LIMIT 1";
// The duplicate check is keyed on the same (assignment_id, user_id) pair that kInsertReview
// writes, and callers pass the report id as assignment_id.
constexpr std::string_view kSelectOwnReviewId =
    "SELECT review_id FROM volunteer_reviews WHERE assignment_id = ? AND user_id = ? LIMIT 1";
// created_at and updated_at both take the database clock at insert time.
constexpr std::string_view kInsertReview =
    "INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating, comment, created_at, updated_at)"
    " VALUES (?, ?, ?, ?, ?, NOW(), NOW())";
// A NULL comment comes back as empty text; GetReviewByAssignment reads the columns by index in
// this order: 0 review_id, 1 volunteer_id, 2 rating, 3 comment, 4 created_at.
constexpr std::string_view kSelectOwnReview =
    "SELECT review_id, volunteer_id, rating, COALESCE(comment, ''), created_at FROM volunteer_reviews"
    " WHERE assignment_id = ? AND user_id = ? LIMIT 1";

// json::decodeInto fills the fields through the pointers that jsonFields returns; a field absent
// from the body keeps its zero default, which the checks in SubmitReview then reject because each
// id must be at least 1.
struct ReviewRequest {
    std::int64_t UserID = 0;  // decoded for its type only: the acting user takes its place
    std::int64_t VolunteerID = 0;
    // Treated as a report id: SubmitReview passes it straight to getAssignmentInfo.
    std::int64_t AssignmentID = 0;
    std::int64_t Rating = 0;
    std::string Comment;
    static constexpr std::string_view jsonName = "ReviewRequest";
    json::Fields jsonFields() {
        return {{"user_id", &UserID},
                {"volunteer_id", &VolunteerID},
                {"assignment_id", &AssignmentID},
                {"rating", &Rating},
                {"comment", &Comment}};
    }
};

// What a review needs to know about its case.
struct CaseFacts {
    std::int64_t reporterId = 0;
    std::int64_t volunteerId = 0;  // 0 while no volunteer has it
    std::string status;
    // Points at the literal "emergency" or "deceased", which lives for the whole program, so it
    // stays valid after getAssignmentInfo returns.
    std::string_view kind;
    std::string error;  // "" when found
};

// Emergency reports are queried first, so an id present in both tables resolves to the emergency
// case. A database error on either query returns at once, without trying the next table. A found
// row returns with an empty error; when neither table has the id, error carries the not-found
// message with the id appended, e.g. 42.
CaseFacts getAssignmentInfo(std::int64_t reportId) {
    CaseFacts facts;
    for (auto [query, kind] :
         {std::pair{kSelectEmergencyCase, "emergency"}, std::pair{kSelectDeceasedCase, "deceased"}}) {
        sql::Result res = DB->execute(query, reportId);
        if (!res) {
            facts.error = res.error;
            return facts;
        }
        if (!res.empty()) {
            const sql::Row& row = res.rows[0];
            return {row.i64(0), row.i64(1), row.str(2), kind, {}};
        }
    }
    facts.error = fmt::format("ไม่พบเคส {}", reportId);
    return facts;
}

// Compares after trimming and lower-casing, so " Completed " counts as finished; any other status,
// including empty, does not.
bool isFinished(const std::string& status) {
    std::string s = trimLower(status);
    return s == "completed" || s == "collected";
}

// The acting user: X-User-ID, else the query user_id (both trimmed), verified by the token.
// Returns the reply message on failure.
std::string getReviewUserID(const Request& r, std::int64_t& userId) {
    UserIdResult id = getVolunteerUserID(r);
    if (id.ok()) {
        userId = id.id;
        return {};
    }
    // A missing id and any other failure, including a rejected token, map to two different
    // messages; every caller answers both with 401.
    return id.error == kMissingUserId ? "ไม่พบ user_id" : "user_id ไม่ถูกต้อง";
}

// Every reply from the review handlers goes through here, so all carry the kJsonUtf8 content type.
void reviewJSON(Response& w, int status, json::Map reply) { writeJSON(w, std::move(reply), status, kJsonUtf8); }

// Failure replies always carry success false and the message, plus whatever keys the caller passes
// in extra.
void reviewFailure(Response& w, int status, std::string_view message, json::Map extra = {}) {
    extra.emplace("message", message);
    extra.emplace("success", false);
    reviewJSON(w, status, std::move(extra));
}

// Exact string comparison; on a mismatch the 405 is already written and false tells the caller to
// stop.
bool allowReviewMethod(Response& w, const Request& r, std::string_view method) {
    if (r.method == method) return true;
    reviewFailure(w, 405, "Method not allowed");
    return false;
}

}  // namespace

// Called before each query on volunteer_reviews so the table exists on first use; a failure is
// only logged, and the query that follows then reports its own error.
void createVolunteerReviewsTable() {
    if (std::string err = DB->ensure(store::table::kVolunteerReviews); !err.empty())
        log::out("❌ CREATE volunteer_reviews ERROR: " + err);
}

// Checks run in a fixed order: method, caller identity (401) before the body is parsed, field
// ranges (400), case lookup (404), ownership (403), volunteer match (400), finished status (409),
// duplicate (409), then the insert. For example, rating 6 from the case's reporter fails at the
// range check, before any database query.
void SubmitReview(Response& w, const Request& r) {
    if (!allowReviewMethod(w, r, "POST")) return;
    std::int64_t userId = 0;
    // The acting user comes from the request headers and token; the body's user_id plays no part.
    if (std::string err = getReviewUserID(r, userId); !err.empty()) return reviewFailure(w, 401, err);

    ReviewRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return reviewFailure(w, 400, "JSON ไม่ถูกต้อง");
    if (req.AssignmentID < 1) return reviewFailure(w, 400, "ไม่พบ assignment_id");
    if (req.VolunteerID < 1) return reviewFailure(w, 400, "ไม่พบ volunteer_id");
    if (req.Rating < 1 || req.Rating > 5) return reviewFailure(w, 400, "คะแนนต้องอยู่ระหว่าง 1 ถึง 5");

    CaseFacts facts = getAssignmentInfo(req.AssignmentID);
    if (!facts.error.empty()) return reviewFailure(w, 404, facts.error);
    if (facts.reporterId != userId) return reviewFailure(w, 403, "คุณไม่มีสิทธิ์รีวิวเคสนี้");
    // Because VolunteerID was already checked to be at least 1, a case with no volunteer (0)
    // always fails here.
    if (facts.volunteerId != req.VolunteerID) return reviewFailure(w, 400, "อาสาสมัครไม่ตรงกับเคส");
    // The case's current status is echoed so the client can show why the review is refused.
    if (!isFinished(facts.status))
        return reviewFailure(w, 409, "เคสนี้ยังไม่เสร็จสิ้น ไม่สามารถรีวิวได้", {{"status", facts.status}});

    createVolunteerReviewsTable();
    sql::Result existing = DB->execute(kSelectOwnReviewId, req.AssignmentID, userId);
    if (!existing) return reviewFailure(w, 500, "ตรวจสอบรีวิวซ้ำไม่สำเร็จ: " + existing.error);
    // The existing review's id is returned so the client can open it instead.
    if (!existing.empty())
        return reviewFailure(w, 409, "คุณรีวิวเคสนี้ไปแล้ว", {{"is_reviewed", true}, {"review_id", existing.rows[0].i64(0)}});

    // The unique key on (assignment_id, user_id) refuses the later of two racing inserts.
    std::string comment(trimSpace(req.Comment));
    // The comment is stored trimmed; an all-whitespace comment is stored as empty text.
    sql::Result res = DB->execute(kInsertReview, req.AssignmentID, userId, req.VolunteerID, req.Rating, comment);
    if (!res) return reviewFailure(w, 500, "บันทึกรีวิวไม่สำเร็จ: " + res.error);

    // review_id is the id the insert generated; report_type tells which table the case was found
    // in.
    reviewJSON(w, 200,
               {{"assignment_id", req.AssignmentID},
                {"comment", comment},
                {"message", "✅ ส่งรีวิวสำเร็จ!"},
                {"rating", req.Rating},
                {"report_type", facts.kind},
                {"review_id", res.insertId},
                {"success", true},
                {"volunteer_id", req.VolunteerID}});
}

// report_id is validated before the caller's identity, so a bad id gets 400 even without
// credentials.
void CheckReviewStatus(Response& w, const Request& r) {
    if (!allowReviewMethod(w, r, "GET")) return;
    std::string idText(trimSpace(r.query("report_id")));
    if (idText.empty()) return reviewFailure(w, 400, "ไม่พบ report_id");
    std::int64_t reportId = 0;
    if (!parseInt(idText, reportId).empty() || reportId < 1) return reviewFailure(w, 400, "report_id ไม่ถูกต้อง");
    std::int64_t userId = 0;
    if (std::string err = getReviewUserID(r, userId); !err.empty()) return reviewFailure(w, 401, err);

    // Attached to the 404 and 403 replies so clients always find can_review and is_reviewed.
    const json::Map notReviewable{{"can_review", false}, {"is_reviewed", false}};
    CaseFacts facts = getAssignmentInfo(reportId);
    if (!facts.error.empty()) {
        log::out("❌ CHECK REVIEW ASSIGNMENT ERROR: " + facts.error);
        return reviewFailure(w, 404, facts.error, notReviewable);
    }
    if (facts.reporterId != userId) return reviewFailure(w, 403, "คุณไม่มีสิทธิ์รีวิวเคสนี้", notReviewable);

    json::Map reply{
        {"report_type", facts.kind}, {"status", facts.status}, {"success", true}, {"volunteer_id", facts.volunteerId}};
    // An unassigned case answers 200 before any review lookup.
    if (facts.volunteerId == 0) {
        reply.insert({{"can_review", false}, {"is_reviewed", false}, {"message", "ยังไม่มีอาสาสมัครรับเคส"}});
        return reviewJSON(w, 200, std::move(reply));
    }

    createVolunteerReviewsTable();
    sql::Result existing = DB->execute(kSelectOwnReviewId, reportId, userId);
    if (!existing) return reviewFailure(w, 500, "ตรวจสอบรีวิวไม่สำเร็จ: " + existing.error);
    // An existing review wins over the status check; only a finished, unreviewed case gets
    // can_review true, with review_id 0.
    if (!existing.empty()) {
        reply.insert({{"can_review", false}, {"is_reviewed", true}, {"review_id", existing.rows[0].i64(0)}});
    } else if (isFinished(facts.status)) {
        reply.insert(
            {{"can_review", true}, {"is_reviewed", false}, {"message", "สามารถรีวิวอาสาสมัครได้"}, {"review_id", 0}});
    } else {
        reply.insert({{"can_review", false}, {"is_reviewed", false}, {"message", "เคสยังไม่เสร็จสิ้น ไม่สามารถรีวิวได้"}});
    }
    reviewJSON(w, 200, std::move(reply));
}

// Accepts assignment_id, or report_id when assignment_id is empty, and returns only the acting
// user's own review of that case.
void GetReviewByAssignment(Response& w, const Request& r) {
    if (!allowReviewMethod(w, r, "GET")) return;
    std::string idText(trimSpace(r.query("assignment_id")));
    if (idText.empty()) idText = trimSpace(r.query("report_id"));
    std::int64_t assignmentId = 0;
    if (!parseInt(idText, assignmentId).empty() || assignmentId < 1)
        return reviewFailure(w, 400, "assignment_id ไม่ถูกต้อง");
    std::int64_t userId = 0;
    if (std::string err = getReviewUserID(r, userId); !err.empty()) return reviewFailure(w, 401, err);

    createVolunteerReviewsTable();
    sql::Result res = DB->execute(kSelectOwnReview, assignmentId, userId);
    if (!res) return reviewFailure(w, 500, "โหลดรีวิวไม่สำเร็จ: " + res.error);
    // The 404 carries is_reviewed false so the client can tell "not yet" from other failures.
    if (res.empty()) return reviewFailure(w, 404, "ยังไม่พบรีวิว", {{"is_reviewed", false}});

    const sql::Row& row = res.rows[0];
    // user_id is the acting user, not a column read from the row.
    json::Map review{{"assignment_id", assignmentId}, {"comment", row.str(3)},   {"created_at", row.optTime(4)},
                     {"rating", row.i64(2)},          {"review_id", row.i64(0)}, {"user_id", userId},
                     {"volunteer_id", row.i64(1)}};
    reviewJSON(w, 200, {{"is_reviewed", true}, {"review", std::move(review)}, {"success", true}});
}

}  // namespace pawlert
