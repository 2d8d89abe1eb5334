// Reviews of volunteers: once a case is finished its reporter rates the assigned
// volunteer, once per case. A review names its case by report id and, optionally, its kind;
// without a kind the id is looked up among emergency reports first, then deceased reports.
// Each review row remembers the kind of report it is about.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/text.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/case_change.hpp"
#include "store/rows_volunteers.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kSelectEmergencyCase =
    "SELECT user_id, COALESCE(assigned_volunteer_id, 0) AS volunteer_id, status FROM emergency_reports"
    " WHERE report_id = ? LIMIT 1";
constexpr std::string_view kSelectDeceasedCase =
    "SELECT user_id, COALESCE(assigned_volunteer_id, 0) AS volunteer_id, status FROM deceased_reports"
    " WHERE report_id = ? LIMIT 1";
constexpr std::string_view kSelectOwnReviewId =
    "SELECT review_id FROM volunteer_reviews WHERE assignment_id = ? AND user_id = ? AND report_type = ? LIMIT 1";
constexpr std::string_view kInsertReview =
    "INSERT INTO volunteer_reviews"
    " (assignment_id, user_id, volunteer_id, report_type, rating, comment, created_at, updated_at)"
    " VALUES (?, ?, ?, ?, ?, ?, NOW(), NOW())";
// Without a kind, the review of the emergency report comes first, as a shared id names the
// emergency report.
constexpr std::string_view kSelectOwnReview =
    "SELECT review_id, volunteer_id, rating, COALESCE(comment, '') AS comment, created_at FROM volunteer_reviews"
    " WHERE assignment_id = ? AND user_id = ? AND (? = '' OR report_type = ?)"
    " ORDER BY report_type = 'emergency' DESC LIMIT 1";

struct ReviewRequest {
    std::int64_t UserID = 0;  // decoded for its type only: the acting user takes its place
    std::int64_t VolunteerID = 0;
    std::int64_t AssignmentID = 0;
    std::int64_t Rating = 0;
    std::string Comment;
    std::string ReportType;
    static constexpr std::string_view jsonName = "ReviewRequest";
    json::Fields jsonFields() {
        return {{"user_id", &UserID}, {"volunteer_id", &VolunteerID}, {"assignment_id", &AssignmentID},
                {"rating", &Rating},  {"comment", &Comment},          {"report_type", &ReportType}};
    }
};

// What a review needs to know about its case.
struct CaseFacts {
    std::int64_t reporterId = 0;
    std::int64_t volunteerId = 0;  // 0 while no volunteer has it
    std::string status;
    std::string_view kind;
    std::string error;  // "" when found
};

// The case a review is about. With a kind, the report of that kind; without one, the
// emergency report of that id, else the deceased report.
core::Task<CaseFacts> getAssignmentInfo(store::Store& store, std::int64_t reportId, std::string_view kind) {
    CaseFacts facts;
    const std::pair<std::string_view, std::string_view> kinds[] = {{kSelectEmergencyCase, store::kEmergency},
                                                                   {kSelectDeceasedCase, store::kDeceased}};
    for (const auto& [query, k] : kinds) {
        if (!kind.empty() && kind != k) continue;
        auto found = co_await store.selectOne<store::ReviewedCaseRow>(query, reportId);
        if (!found.ok()) {
            facts.error = found.error;
            co_return facts;
        }
        if (const auto& row = found.row) co_return CaseFacts{row->user_id, row->volunteer_id, row->status, k, {}};
    }
    facts.error = fmt::format("ไม่พบเคส {}", reportId);
    co_return facts;
}

bool isFinished(const std::string& status) {
    std::string s = trimLower(status);
    return s == "completed" || s == "collected";
}

// The optional report kind: "" when absent, "emergency" or "deceased" (any letter case, white
// space around it ignored); false for anything else.
bool readReportType(std::string_view text, std::string& kind) {
    kind = trimLower(text);
    return kind.empty() || kind == store::kEmergency || kind == store::kDeceased;
}

constexpr std::string_view kBadReportType = "report_type ไม่ถูกต้อง";

void reviewFailure(Context& ctx, int status, std::string_view message, json::Map extra = {}) {
    extra.emplace("message", message);
    extra.emplace("success", false);
    ctx.reply(std::move(extra), status);
}

}  // namespace

core::Task<void> SubmitReview(Context& ctx) {
    ReviewRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "JSON ไม่ถูกต้อง");
    if (req.AssignmentID < 1) co_return ctx.fail(400, "ไม่พบ assignment_id");
    if (req.VolunteerID < 1) co_return ctx.fail(400, "ไม่พบ volunteer_id");
    if (req.Rating < 1 || req.Rating > 5) co_return ctx.fail(400, "คะแนนต้องอยู่ระหว่าง 1 ถึง 5");
    std::string kind;
    if (!readReportType(req.ReportType, kind)) co_return ctx.fail(400, kBadReportType);

    CaseFacts facts = co_await getAssignmentInfo(ctx.store(), req.AssignmentID, kind);
    if (!facts.error.empty()) co_return ctx.fail(404, facts.error);
    if (facts.reporterId != ctx.userId) co_return ctx.fail(403, "คุณไม่มีสิทธิ์รีวิวเคสนี้");
    if (facts.volunteerId != req.VolunteerID) co_return ctx.fail(400, "อาสาสมัครไม่ตรงกับเคส");
    if (!isFinished(facts.status))
        co_return reviewFailure(ctx, 409, "เคสนี้ยังไม่เสร็จสิ้น ไม่สามารถรีวิวได้", {{"status", facts.status}});

    auto existing = co_await ctx.store().selectOne<store::ReviewIdRow>(kSelectOwnReviewId, req.AssignmentID, ctx.userId,
                                                                       facts.kind);
    if (!existing.ok()) co_return ctx.fail(500, "ตรวจสอบรีวิวซ้ำไม่สำเร็จ: " + existing.error);
    if (existing.row)
        co_return reviewFailure(ctx, 409, "คุณรีวิวเคสนี้ไปแล้ว",
                                {{"is_reviewed", true}, {"review_id", existing.row->review_id}});

    // The unique key on (assignment_id, user_id, report_type) refuses the later of two racing inserts.
    std::string comment(trimSpace(req.Comment));
    sql::Result res = co_await ctx.store().execute(kInsertReview, req.AssignmentID, ctx.userId, req.VolunteerID,
                                                   facts.kind, req.Rating, comment);
    if (!res) co_return ctx.fail(500, "บันทึกรีวิวไม่สำเร็จ: " + res.error);

    ctx.reply(json::Map{{"assignment_id", req.AssignmentID},
                        {"comment", comment},
                        {"message", "✅ ส่งรีวิวสำเร็จ!"},
                        {"rating", req.Rating},
                        {"report_type", facts.kind},
                        {"review_id", res.insertId},
                        {"success", true},
                        {"volunteer_id", req.VolunteerID}});
}

// The report id comes before the acting user (a deferred rule).
core::Task<void> CheckReviewStatus(Context& ctx) {
    std::string idText(trimSpace(ctx.req.query("report_id")));
    if (idText.empty()) co_return ctx.fail(400, "ไม่พบ report_id");
    std::int64_t reportId = 0;
    if (!parseInt(idText, reportId).empty() || reportId < 1) co_return ctx.fail(400, "report_id ไม่ถูกต้อง");
    std::string kind;
    if (!readReportType(ctx.req.query("report_type"), kind)) co_return ctx.fail(400, kBadReportType);
    if (const bool holds = !co_await ctx.identify(); holds) co_return;

    const json::Map notReviewable{{"can_review", false}, {"is_reviewed", false}};
    CaseFacts facts = co_await getAssignmentInfo(ctx.store(), reportId, kind);
    if (!facts.error.empty()) {
        log::out("❌ CHECK REVIEW ASSIGNMENT ERROR: " + facts.error);
        co_return reviewFailure(ctx, 404, facts.error, notReviewable);
    }
    if (facts.reporterId != ctx.userId) co_return reviewFailure(ctx, 403, "คุณไม่มีสิทธิ์รีวิวเคสนี้", notReviewable);

    json::Map reply{
        {"report_type", facts.kind}, {"status", facts.status}, {"success", true}, {"volunteer_id", facts.volunteerId}};
    if (facts.volunteerId == 0) {
        reply.insert({{"can_review", false}, {"is_reviewed", false}, {"message", "ยังไม่มีอาสาสมัครรับเคส"}});
        co_return ctx.reply(std::move(reply));
    }

    auto existing =
        co_await ctx.store().selectOne<store::ReviewIdRow>(kSelectOwnReviewId, reportId, ctx.userId, facts.kind);
    if (!existing.ok()) co_return ctx.fail(500, "ตรวจสอบรีวิวไม่สำเร็จ: " + existing.error);
    if (existing.row) {
        reply.insert({{"can_review", false}, {"is_reviewed", true}, {"review_id", existing.row->review_id}});
    } else if (isFinished(facts.status)) {
        reply.insert(
            {{"can_review", true}, {"is_reviewed", false}, {"message", "สามารถรีวิวอาสาสมัครได้"}, {"review_id", 0}});
    } else {
        reply.insert({{"can_review", false}, {"is_reviewed", false}, {"message", "เคสยังไม่เสร็จสิ้น ไม่สามารถรีวิวได้"}});
    }
    ctx.reply(std::move(reply));
}

// The id comes before the acting user (a deferred rule). The case itself is not looked up.
core::Task<void> GetReviewByAssignment(Context& ctx) {
    std::string idText(trimSpace(ctx.req.query("assignment_id")));
    if (idText.empty()) idText = trimSpace(ctx.req.query("report_id"));
    std::int64_t assignmentId = 0;
    if (!parseInt(idText, assignmentId).empty() || assignmentId < 1) co_return ctx.fail(400, "assignment_id ไม่ถูกต้อง");
    std::string kind;
    if (!readReportType(ctx.req.query("report_type"), kind)) co_return ctx.fail(400, kBadReportType);
    if (const bool holds = !co_await ctx.identify(); holds) co_return;

    auto found =
        co_await ctx.store().selectOne<store::OwnReviewRow>(kSelectOwnReview, assignmentId, ctx.userId, kind, kind);
    if (!found.ok()) co_return ctx.fail(500, "โหลดรีวิวไม่สำเร็จ: " + found.error);
    if (!found.row) co_return reviewFailure(ctx, 404, "ยังไม่พบรีวิว", {{"is_reviewed", false}});
    const store::OwnReviewRow& row = *found.row;

    json::Map review{{"assignment_id", assignmentId},   {"comment", row.comment},
                     {"created_at", row.created_at},    {"rating", row.rating},
                     {"review_id", row.review_id},      {"user_id", ctx.userId},
                     {"volunteer_id", row.volunteer_id}};
    ctx.reply(json::Map{{"is_reviewed", true}, {"review", std::move(review)}, {"success", true}});
}

}  // namespace pawlert
