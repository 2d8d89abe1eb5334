// Progress of a taken deceased report: the assigned volunteer sets a status, which moves
// the report, its timeline and, on completion, tells the reporter. Every reply is JSON.
#include <string>

#include "core/reply.hpp"
#include "handlers/volunteers/case_replies.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/case_change.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kSelectReport =
    "SELECT COALESCE(assigned_volunteer_id, 0) AS assigned_volunteer_id, user_id, '' AS case_code, '' AS province"
    " FROM deceased_reports WHERE report_id = ? LIMIT 1";
constexpr std::string_view kSetStatus =
    "UPDATE deceased_reports SET status = ?, updated_at = NOW() WHERE report_id = ?";

struct UpdateBodyRetrievalStatusRequest {
    static constexpr std::string_view jsonName = "UpdateBodyRetrievalStatusRequest";
    std::int64_t reportId = 0;
    std::string status;
    json::Fields jsonFields() { return {{"report_id", &reportId}, {"status", &status}}; }
};

// The texts of a progress change (the report's row count is not examined).
constexpr CaseChangeReplies kProgressReplies{.update = {"", true}, .entry = {"บันทึก tracking ไม่สำเร็จ: ", true}};

// Refusals of the ownership read.
enum OwnerRefusal { kNoReport = 1, kNotTheOwner };

// ASCII letters lower-cased, nothing trimmed.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// The route's rule has found the approved volunteer record.
core::Task<void> UpdateVolunteerBodyRetrievalStatus(Context& ctx) {
    std::int64_t volunteerId = ctx.volunteer->volunteerId;
    UpdateBodyRetrievalStatusRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    if (req.reportId < 1) co_return ctx.fail(400, "ไม่พบ report_id");
    // The status in any letter case; the report, its timeline entry and the reply all carry
    // the lower-case status.
    const TimelineEntry* step = store::findStep(store::deceasedSteps(), lowerCase(req.status));
    if (step == nullptr) co_return ctx.fail(400, "สถานะไม่ถูกต้อง");

    // The report's current status is not tested: the assigned volunteer may set any step.
    std::optional<store::CaseNotice> notice;
    if (step == &store::deceasedCompletedStep())
        notice = store::CaseNotice{.title = "งานเก็บกู้เสร็จสิ้น", .after = " : อาสาสมัครเก็บกู้ซากสัตว์เรียบร้อยแล้ว"};
    const store::CaseChange change{.reportType = store::kDeceased,
                                   .reportId = req.reportId,
                                   .read = kSelectReport,
                                   .admit = [&](const store::CaseRead* row) -> int {
                                       if (!row) return kNoReport;
                                       return row->assigned_volunteer_id == volunteerId ? 0 : kNotTheOwner;
                                   },
                                   .update = kSetStatus,
                                   .updateParams = {step->status, req.reportId},
                                   .guard = store::Guard::None,
                                   .entry = *step,
                                   .notice = std::move(notice)};
    store::CaseChangeResult res = co_await store::changeCase(ctx.store(), change);
    if (res.step == store::CaseChangeStep::Refused)
        co_return res.refusal == kNoReport ? ctx.fail(404, "ไม่พบเคสนี้") : ctx.fail(403, "คุณไม่ใช่ผู้รับผิดชอบเคสนี้");
    if (!res.ok()) co_return answerCaseChange(ctx, res, kProgressReplies);

    ctx.reply(json::Map{
        {"case_code", res.caseCode}, {"message", "อัปเดตสถานะสำเร็จ"}, {"status", step->status}, {"success", true}});
}

}  // namespace pawlert
