// Body retrieval for approved volunteers: the open deceased reports with display
// defaults, taking one of them (one volunteer wins), and closing a taken report with a
// photo. Failures are plain text.
#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "core/multipart.hpp"
#include "core/reply.hpp"
#include "handlers/volunteers/case_replies.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/case_change.hpp"
#include "store/codes.hpp"
#include "store/photos.hpp"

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

// Columns a listed report must have (a NULL leaves the report out).
constexpr std::string_view kOpenReportColumns[] = {"report_id",        "animal_type", "location_lat", "location_lng",
                                                   "location_address", "image_url",   "notes",        "status"};

// A list entry with the display defaults, or nothing for a row with a NULL where a value
// is required.
std::optional<json::Map> openCase(const sql::Row& row) {
    for (std::string_view column : kOpenReportColumns)
        if (row.isNull(column)) return std::nullopt;
    std::int64_t id = row.i64("report_id");
    std::string animal = row.str("animal_type"), notes = row.str("notes");
    return json::Map{{"animal_type", animal.empty() ? "ไม่ระบุประเภทสัตว์" : animal},
                     {"assigned_volunteer_id", json::null},
                     {"case_code", store::deceasedCaseCode(id)},
                     {"created_at", row.optTime("created_at")},
                     {"image_url", row.str("image_url")},
                     {"location_address", row.str("location_address")},
                     {"location_lat", row.f64("location_lat")},
                     {"location_lng", row.f64("location_lng")},
                     {"notes", notes.empty() ? "ไม่มีรายละเอียดเพิ่มเติม" : notes},
                     {"report_id", id},
                     {"status", row.str("status")}};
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
// ..._2<ext>, ..._3<ext> and so on, so no photo replaces another. Returns nothing after
// answering 500.
std::optional<store::StoredPhoto> storeCompletionPhoto(Context& ctx, const FilePart& photo, std::int64_t reportId) {
    store::PhotoResult stored = store::storePhoto(
        photo, {.subdir = kPhotoDir,
                .base = fmt::format("body_retrieval_{}_{}", reportId, static_cast<long long>(std::time(nullptr))),
                .ext = photoExtension(photo.filename)});
    switch (stored.failed) {
        case store::PhotoStep::None:
            return std::move(stored.photo);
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
    return std::nullopt;
}

}  // namespace

// The route's rule has found the approved volunteer record.
void GetVolunteerBodyRetrieval(Context& ctx) {
    sql::Result res = ctx.store().execute(kSelectOpenReports);
    if (!res) return ctx.fail(500, "ไม่สามารถโหลดรายการงานได้: " + res.error);
    json::Array cases;
    for (const sql::Row& row : res.rows)
        if (auto c = openCase(row)) cases.emplace_back(std::move(*c));

    std::size_t count = cases.size();
    ctx.reply(json::Map{{"cases", std::move(cases)},
                        {"count", count},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"working_area", ctx.volunteer->workingArea}});
}

// The acting user is the body's user_id (a deferred rule).
void AcceptVolunteerBodyRetrieval(Context& ctx) {
    AcceptBodyRetrievalRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "ข้อมูล JSON ไม่ถูกต้อง");
    std::int64_t reportId = req.reportId != 0 ? req.reportId : req.caseId;
    if (reportId < 1) return ctx.fail(400, "ข้อมูล user_id หรือ report_id ไม่ถูกต้อง");
    if (!ctx.identifyId(req.userId)) return;
    std::int64_t volunteerId = ctx.volunteer->volunteerId;

    store::CaseChangeResult res =
        store::changeCase(ctx.store(), {.reportType = store::kDeceased,
                                        .reportId = reportId,
                                        .update = kTakeReport,
                                        .updateParams = {volunteerId, reportId},
                                        .entry = store::acceptedStep(store::kDeceased),
                                        .notice = store::CaseNotice{.title = "✅ มีอาสาสมัครรับงานแล้ว",
                                                                    .after = " มีอาสาสมัครรับงานแล้ว สามารถติดตามสถานะได้"}});
    if (!res.ok()) return answerCaseChange(ctx, res, kAcceptReplies);

    ctx.reply(json::Map{{"message", "รับงานเรียบร้อยแล้ว"},
                        {"report_id", reportId},
                        {"status", "accepted"},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"volunteer_id", volunteerId}});
}

// The acting user is the form's user_id (a deferred rule, applied in two steps so that the
// report id is judged before the account).
void CompleteVolunteerBodyRetrieval(Context& ctx) {
    const Request& r = ctx.req;
    MultipartForm form;
    if (std::string err = parseMultipart(r, kFormMemory, form); !err.empty())
        return ctx.fail(400, "ข้อมูล multipart ไม่ถูกต้อง: " + err);
    if (!ctx.claim(formValue(r, form, "user_id"))) return;
    std::int64_t reportId = positiveId(formValue(r, form, "report_id"));
    if (reportId == 0) return ctx.fail(400, "report_id ไม่ถูกต้อง");
    std::string note = formValue(r, form, "note");
    if (!ctx.requirements()) return;
    std::int64_t volunteerId = ctx.volunteer->volunteerId;
    const FilePart* upload = form.file("completion_image");
    if (upload == nullptr) return ctx.fail(400, "กรุณาแนบรูปภาพหลังปฏิบัติงาน");

    sql::Result report = ctx.store().execute(kSelectAssignment, reportId);
    const sql::Row* row = report ? report.first() : nullptr;
    if (!row || row->isNull("status")) return ctx.fail(404, "ไม่พบงาน");
    if (row->optI64("assigned_volunteer_id") != volunteerId) return ctx.fail(403, "อาสาสมัครคนนี้ไม่ได้รับงานนี้");
    if (std::string status = row->str("status"); status != "assigned" && status != "collected")
        return ctx.fail(409, kCannotClose);

    // The photo goes away again unless the report is closed.
    std::optional<store::StoredPhoto> photo = storeCompletionPhoto(ctx, *upload, reportId);
    if (!photo) return;

    store::CaseChangeResult res = store::changeCase(
        ctx.store(), {.reportType = store::kDeceased,
                      .reportId = reportId,
                      .update = kCompleteReport,
                      .updateParams = {reportId, volunteerId},
                      .entry = store::deceasedCompletedStep(),
                      .closeRequired = true,
                      .notice = store::CaseNotice{.title = "🎉 งานจัดการซากสัตว์เสร็จสิ้น",
                                                  .after = " ดำเนินการเสร็จสิ้นแล้ว สามารถตรวจสอบรายละเอียดได้"}});
    if (!res.ok()) return answerCaseChange(ctx, res, kCompleteReplies);
    photo->keep();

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
