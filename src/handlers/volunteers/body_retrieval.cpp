// Body retrieval for approved volunteers: the open deceased reports with display
// defaults, taking one of them (one volunteer wins), and closing a taken report with a
// photo. Failures are plain text.
#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "core/multipart.hpp"
#include "core/reply.hpp"
#include "core/text.hpp"
#include "handlers/volunteers/case_replies.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/case_change.hpp"
#include "store/codes.hpp"
#include "store/photos.hpp"
#include "store/rows_volunteers.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kSelectOpenReports =
    "SELECT report_id, animal_type, location_lat, location_lng, location_address, image_url, notes, status,"
    " assigned_volunteer_id, created_at FROM deceased_reports"
    " WHERE status = 'pending' AND assigned_volunteer_id IS NULL ORDER BY created_at DESC";
// The guard is the whole decision: of volunteers racing for one report, only the first
// update matches it.
constexpr std::string_view kTakeReport =
    "UPDATE deceased_reports SET assigned_volunteer_id = ?, status = 'assigned', updated_at = NOW()"
    " WHERE report_id = ? AND status = 'pending' AND assigned_volunteer_id IS NULL";
constexpr std::string_view kSelectAssignment =
    "SELECT assigned_volunteer_id, status FROM deceased_reports WHERE report_id = ? LIMIT 1";
// Guarded by the statuses a photo may close, so two completions racing past the status
// check cannot both complete the report.
constexpr std::string_view kCompleteReport =
    "UPDATE deceased_reports SET status = 'completed', updated_at = NOW()"
    " WHERE report_id = ? AND assigned_volunteer_id = ? AND status IN ('assigned', 'collected')";

constexpr std::string_view kPhotoDir = "body-retrieval";
constexpr std::size_t kFormMemory = 20 * MiB;
constexpr std::string_view kCannotClose = "งานนี้ไม่สามารถปิดงานได้ในสถานะปัจจุบัน";

// The texts of the body-retrieval case changes.
constexpr CaseChangeReplies kAcceptReplies{.update = {"ไม่สามารถรับงานได้: ", true},
                                           .entry = {"บันทึก tracking ไม่สำเร็จ: ", true},
                                           .notFound = {409, "งานนี้ถูกรับไปแล้ว หรือไม่อยู่ในสถานะรอรับงาน"}};
constexpr CaseChangeReplies kCompleteReplies{.update = {"อัปเดตสถานะงานไม่สำเร็จ: ", true},
                                             .entry = {"บันทึก tracking ใหม่ไม่สำเร็จ: ", true},
                                             .notFound = {409, kCannotClose},
                                             .close = {"ปิด tracking เก่าไม่สำเร็จ: ", true}};

// A list entry with the display defaults.
json::Map openCase(const store::OpenBodyReportRow& row) {
    return json::Map{{"animal_type", row.animal_type.empty() ? "ไม่ระบุประเภทสัตว์" : row.animal_type},
                     {"assigned_volunteer_id", json::null},
                     {"case_code", store::deceasedCaseCode(row.report_id)},
                     {"created_at", row.created_at},
                     {"image_url", row.image_url},
                     {"location_address", row.location_address},
                     {"location_lat", row.location_lat},
                     {"location_lng", row.location_lng},
                     {"notes", row.notes.empty() ? "ไม่มีรายละเอียดเพิ่มเติม" : row.notes},
                     {"report_id", row.report_id},
                     {"status", row.status}};
}

struct AcceptBodyRetrievalRequest {
    static constexpr std::string_view jsonName = "AcceptBodyRetrievalRequest";
    std::int64_t userId = 0;
    std::int64_t reportId = 0;
    std::int64_t caseId = 0;
    json::Fields jsonFields() { return {{"user_id", &userId}, {"report_id", &reportId}, {"case_id", &caseId}}; }
};

// A form value that is a decimal integer of at least 1 (not trimmed), or 0.
std::int64_t positiveId(std::string_view text) {
    std::int64_t id = 0;
    return parseInt(text, id).empty() && id >= 1 ? id : 0;
}

// The extension kept from the client's file name: .jpg, .jpeg, .png or .webp in any letter
// case, as sent; anything else becomes .jpg.
std::string photoExtension(std::string_view filename) {
    std::string_view ext = store::fileExtension(filename);
    return store::isImageExtension(ext) ? std::string(ext) : ".jpg";
}

// Stores the completion photo as uploads/body-retrieval/body_retrieval_<report>_<unix
// seconds><ext>; a second photo of the same report within the same second is named
// ..._2<ext>, ..._3<ext> and so on, so no photo replaces another. The file is written off the
// event loop. Completes with nothing after answering 500.
core::Task<std::optional<store::StoredPhoto>> storeCompletionPhoto(Context& ctx, const FilePart& photo,
                                                                   std::int64_t reportId) {
    const store::PhotoName name{
        .subdir = kPhotoDir,
        .base = fmt::format("body_retrieval_{}_{}", reportId, static_cast<long long>(std::time(nullptr))),
        .ext = photoExtension(photo.filename)};
    store::PhotoResult stored = co_await ctx.files([&] { return store::storePhoto(photo, name); });
    switch (stored.failed) {
        case store::PhotoStep::None:
            co_return std::move(stored.photo);
        case store::PhotoStep::Directory:
            ctx.fail(500, "สร้างโฟลเดอร์อัปโหลดไม่สำเร็จ");
            break;
        case store::PhotoStep::Create:
            ctx.fail(500, "สร้างไฟล์รูปไม่สำเร็จ");
            break;
        case store::PhotoStep::Read:
        case store::PhotoStep::Copy:
        case store::PhotoStep::Close:
            ctx.fail(500, "บันทึกรูปภาพไม่สำเร็จ");
            break;
    }
    co_return std::nullopt;
}

}  // namespace

// The route's rule has found the approved volunteer record.
core::Task<void> GetVolunteerBodyRetrieval(Context& ctx) {
    // A report with a NULL where a value is shown is not listed.
    auto reports = co_await ctx.store().select<store::OpenBodyReportRow>(kSelectOpenReports);
    if (!reports.ok()) co_return ctx.fail(500, "ไม่สามารถโหลดรายการงานได้: " + reports.error);
    json::Array cases;
    for (const store::OpenBodyReportRow& row : reports) cases.emplace_back(openCase(row));

    std::size_t count = cases.size();
    ctx.reply(json::Map{{"cases", std::move(cases)},
                        {"count", count},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"working_area", ctx.volunteer->workingArea}});
}

// The acting user is the body's user_id (a deferred rule).
core::Task<void> AcceptVolunteerBodyRetrieval(Context& ctx) {
    AcceptBodyRetrievalRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "ข้อมูล JSON ไม่ถูกต้อง");
    std::int64_t reportId = req.reportId != 0 ? req.reportId : req.caseId;
    if (reportId < 1) co_return ctx.fail(400, "ข้อมูล user_id หรือ report_id ไม่ถูกต้อง");
    if (const bool holds = !co_await ctx.identifyId(req.userId); holds) co_return;
    std::int64_t volunteerId = ctx.volunteer->volunteerId;

    const store::CaseChange change{
        .reportType = store::kDeceased,
        .reportId = reportId,
        .update = kTakeReport,
        .updateParams = {volunteerId, reportId},
        .entry = store::acceptedStep(store::kDeceased),
        .notice = store::CaseNotice{.title = "✅ มีอาสาสมัครรับงานแล้ว", .after = " มีอาสาสมัครรับงานแล้ว สามารถติดตามสถานะได้"}};
    store::CaseChangeResult res = co_await store::changeCase(ctx.store(), change);
    if (!res.ok()) co_return answerCaseChange(ctx, res, kAcceptReplies);

    ctx.reply(json::Map{{"message", "รับงานเรียบร้อยแล้ว"},
                        {"report_id", reportId},
                        {"status", "accepted"},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"volunteer_id", volunteerId}});
}

// The acting user is the form's user_id (a deferred rule, applied in two steps so that the
// report id is judged before the account).
core::Task<void> CompleteVolunteerBodyRetrieval(Context& ctx) {
    const Request& r = ctx.req;
    MultipartForm form;
    if (std::string err = parseMultipart(r, kFormMemory, form); !err.empty())
        co_return ctx.fail(400, "ข้อมูล multipart ไม่ถูกต้อง: " + err);
    if (const bool holds = !co_await ctx.claim(formValue(r, form, "user_id")); holds) co_return;
    std::int64_t reportId = positiveId(formValue(r, form, "report_id"));
    if (reportId == 0) co_return ctx.fail(400, "report_id ไม่ถูกต้อง");
    std::string note = formValue(r, form, "note");
    if (const bool holds = !co_await ctx.requirements(); holds) co_return;
    std::int64_t volunteerId = ctx.volunteer->volunteerId;
    const FilePart* upload = form.file("completion_image");
    if (upload == nullptr) co_return ctx.fail(400, "กรุณาแนบรูปภาพหลังปฏิบัติงาน");

    auto report = co_await ctx.store().selectOne<store::BodyAssignmentRow>(kSelectAssignment, reportId);
    if (!report.row) co_return ctx.fail(404, "ไม่พบงาน");
    if (report.row->assigned_volunteer_id != volunteerId) co_return ctx.fail(403, "อาสาสมัครคนนี้ไม่ได้รับงานนี้");
    if (const std::string& status = report.row->status; status != "assigned" && status != "collected")
        co_return ctx.fail(409, kCannotClose);

    // The photo is stored first; it stays when the report cannot be closed.
    std::optional<store::StoredPhoto> photo = co_await storeCompletionPhoto(ctx, *upload, reportId);
    if (!photo) co_return;

    const store::CaseChange change{.reportType = store::kDeceased,
                                   .reportId = reportId,
                                   .update = kCompleteReport,
                                   .updateParams = {reportId, volunteerId},
                                   .entry = store::deceasedCompletedStep(),
                                   .closeRequired = true,
                                   .notice = store::CaseNotice{.title = "🎉 งานจัดการซากสัตว์เสร็จสิ้น",
                                                               .after = " ดำเนินการเสร็จสิ้นแล้ว สามารถตรวจสอบรายละเอียดได้"}};
    store::CaseChangeResult res = co_await store::changeCase(ctx.store(), change);
    if (!res.ok()) co_return answerCaseChange(ctx, res, kCompleteReplies);

    ctx.reply(json::Map{{"image_url", photo->url()},
                        {"message", "ส่งงานเรียบร้อยแล้ว"},
                        {"note", note},
                        {"report_id", reportId},
                        {"status", "completed"},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"volunteer_id", volunteerId}});
}

}  // namespace pawlert
