// Volunteer records: the application with its KYC image, the owner's status and tier,
// availability, and the administrators' list, approval and rejection of applications.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "core/multipart.hpp"
#include "core/reply.hpp"
#include "core/text.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/photos.hpp"
#include "store/rows_volunteers.hpp"

namespace pawlert {
namespace {

// The application as either request form gives it.
struct RegisterVolunteerRequest {
    // IDCardImage holds the stored image's URL on the multipart path, or whatever string the
    // client sent as id_card_image on the JSON path.
    std::string IDCardImage, WorkingArea, ExperienceDetail, AvailableDays, AvailableTime;
    std::int64_t ExperienceYears = 0;
    bool CanEmergency = false, CanBodyRetrieval = false;
    static constexpr std::string_view jsonName = "RegisterVolunteerRequest";
    // The pointers let the JSON decoder write each key straight into its member, so a key the body
    // leaves out keeps the default above.
    json::Fields jsonFields() {
        return {{"id_card_image", &IDCardImage},        {"working_area", &WorkingArea},
                {"experience_years", &ExperienceYears}, {"experience_detail", &ExperienceDetail},
                {"can_emergency", &CanEmergency},       {"can_body_retrieval", &CanBodyRetrieval},
                {"available_days", &AvailableDays},     {"available_time", &AvailableTime}};
    }
};

struct ApproveVolunteerRequest {
    std::int64_t VolunteerID = 0;
    static constexpr std::string_view jsonName = "ApproveVolunteerRequest";
    json::Fields jsonFields() { return {{"volunteer_id", &VolunteerID}}; }
};

struct RejectVolunteerRequest {
    std::int64_t VolunteerID = 0;
    // Two keys are accepted for the same text; RejectVolunteer prefers reason and falls back to
    // rejection_reason.
    std::string Reason, RejectionReason;
    static constexpr std::string_view jsonName = "RejectVolunteerRequest";
    json::Fields jsonFields() {
        return {{"volunteer_id", &VolunteerID}, {"reason", &Reason}, {"rejection_reason", &RejectionReason}};
    }
};

// A count above zero means the account already has a volunteer record, whatever its status.
constexpr std::string_view kCountVolunteerRecords = "SELECT COUNT(*) AS n FROM volunteers WHERE user_id = ?";
// The new record is fixed as a basic, unapproved, pending, offline volunteer with no missions and
// a zero rating; the nine placeholders must stay in the order RegisterVolunteer passes its
// arguments, ending with created_at.
constexpr std::string_view kInsertVolunteer =
    "INSERT INTO volunteers (user_id, id_card_image, tier_level, is_approved, application_status, is_online,"
    " working_area, experience_years, experience_detail, can_emergency, can_body_retrieval, available_days,"
    " available_time, total_missions, avg_rating, created_at)"
    " VALUES (?, ?, 'basic', FALSE, 'pending', FALSE, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?)";
// COALESCE turns NULL columns into '' or 0 so every row field fills; avg_rating is worked out from
// reviews with a positive rating rather than read from the stored column.
constexpr std::string_view kSelectStatus =
    "SELECT v.volunteer_id, v.tier_level, v.is_approved, v.application_status,"
    " COALESCE(v.rejection_reason, '') AS rejection_reason, v.is_online,"
    " COALESCE(v.working_area, '') AS working_area, COALESCE(v.experience_years, 0) AS experience_years,"
    " COALESCE(v.can_emergency, 0) AS can_emergency, COALESCE(v.can_body_retrieval, 0) AS can_body_retrieval,"
    " COALESCE(v.total_missions, 0) AS total_missions,"
    " (SELECT COALESCE(AVG(vr.rating), 0) FROM volunteer_reviews vr"
    "  WHERE vr.volunteer_id = v.volunteer_id AND vr.rating IS NOT NULL AND vr.rating > 0) AS avg_rating,"
    " COALESCE(u.full_name, '') AS full_name, COALESCE(u.profile_image, '') AS profile_image"
    " FROM volunteers v INNER JOIN users u ON v.user_id = u.user_id WHERE v.user_id = ? LIMIT 1";
// DISTINCT makes a course passed several times count once, so three passes of one course still
// give 1.
constexpr std::string_view kCountPassedCourses =
    "SELECT COUNT(DISTINCT training_id) AS n FROM volunteer_quiz_results WHERE volunteer_id = ? AND is_passed = 1";
// Active courses are counted by distinct title, so two active rows sharing a title count as one
// course.
constexpr std::string_view kCountActiveCourses =
    "SELECT COUNT(DISTINCT title) AS n FROM volunteer_training WHERE is_active = 1";
constexpr std::string_view kUpdateTier = "UPDATE volunteers SET tier_level = ? WHERE volunteer_id = ?";
// Keyed by user_id, unlike the tier update, which is keyed by volunteer_id.
constexpr std::string_view kUpdateOnline = "UPDATE volunteers SET is_online = ? WHERE user_id = ?";
// Every volunteer record is listed whatever its application_status, newest first, joined to its
// user's contact details.
constexpr std::string_view kSelectApplications =
    "SELECT v.volunteer_id, v.user_id, COALESCE(u.username, '') AS username, COALESCE(u.full_name, '') AS full_name,"
    " COALESCE(u.email, '') AS email, COALESCE(u.phone, '') AS phone,"
    " COALESCE(v.id_card_image, '') AS id_card_image, COALESCE(v.working_area, '') AS working_area,"
    " COALESCE(v.experience_years, 0) AS experience_years, COALESCE(v.experience_detail, '') AS experience_detail,"
    " COALESCE(v.can_emergency, 0) AS can_emergency, COALESCE(v.can_body_retrieval, 0) AS can_body_retrieval,"
    " COALESCE(v.available_days, '') AS available_days, COALESCE(v.available_time, '') AS available_time,"
    " COALESCE(v.tier_level, '') AS tier_level, COALESCE(v.application_status, '') AS application_status,"
    " v.created_at"
    " FROM volunteers v INNER JOIN users u ON v.user_id = u.user_id ORDER BY v.created_at DESC";
constexpr std::string_view kSelectDecisionState =
    "SELECT user_id, application_status FROM volunteers WHERE volunteer_id = ?";
// Approval also resets the tier to basic and takes the volunteer offline.
constexpr std::string_view kApprove =
    "UPDATE volunteers SET is_approved = true, application_status = 'approved', tier_level = 'basic',"
    " is_online = false WHERE volunteer_id = ?";
constexpr std::string_view kSelectOwner = "SELECT user_id FROM volunteers WHERE volunteer_id = ?";
// Rejection clears approval, records the reason and takes the volunteer offline, whatever the
// earlier status.
constexpr std::string_view kReject =
    "UPDATE volunteers SET is_approved = false, application_status = 'rejected', rejection_reason = ?,"
    " is_online = false WHERE volunteer_id = ?";

// Bodies over this size are refused before parsing; the KYC image itself has the smaller cap
// below.
constexpr std::size_t kFormLimit = 10 * MiB;
constexpr std::size_t kMaxKycBytes = 5 * MiB;
constexpr std::string_view kAlreadyApplied = "บัญชีนี้มีข้อมูลอาสาสมัครอยู่แล้ว";
constexpr std::string_view kMissingKyc = "กรุณาแนบเอกสารยืนยันตัวตน (KYC)";
constexpr std::string_view kKycSaveFailed = "ไม่สามารถบันทึกไฟล์ KYC ได้";
constexpr std::string_view kNoVolunteerRecord = "ไม่พบข้อมูลอาสาสมัคร";

// The tier stored in tier_level and the level shown beside it, from the passed-course count.
std::pair<std::string_view, std::string_view> getVolunteerLevel(std::int64_t passedCourses) {
    // For example 4 passes give expert and Gold, 2 give operational and Silver, while 0 or a
    // negative count gives basic with a not-yet-trained label.
    if (passedCourses >= 3) return {"expert", "Gold"};
    if (passedCourses == 2) return {"operational", "Silver"};
    if (passedCourses == 1) return {"basic", "Bronze"};
    return {"basic", "ยังไม่ผ่านการอบรม"};
}

std::string_view getOnlineStatusMessage(bool isOnline) {
    return isOnline ? "เปิดสถานะพร้อมรับงานแล้ว" : "ปิดสถานะพร้อมรับงานแล้ว";
}

// The service's current time as a UTC wall-clock value.
json::DateTime nowUTC() {
    // gmtime_r writes into the caller's tm, so concurrent calls don't share a static buffer;
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
}

// The KYC image as uploads/volunteer_kyc_<user>_<unix nanoseconds><lower-case ext>, written
// off the loop. Completes with nothing after answering 500.
core::Task<std::optional<store::StoredPhoto>> storeKycFile(Context& ctx, const FilePart& kyc, std::string_view ext) {
    // Nanoseconds since the epoch keep two uploads by the same user from taking the same file
    // name.
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // An empty subdir puts the file straight under the upload folder; the extension arrives
    // already lower-cased from the caller.
    const store::PhotoName name{
        .subdir = "", .base = fmt::format("volunteer_kyc_{}_{}", ctx.userId, nanos), .ext = std::string(ext)};
    // The lambda holds kyc and name by reference; both live in this coroutine's frame while it
    // waits for the write.
    store::PhotoResult stored = co_await ctx.files([&] { return store::storePhoto(kyc, name); });
    // Each failing step answers 500 with its own message, and only Copy and Close leave out the
    // store's error text.
    switch (stored.failed) {
        case store::PhotoStep::None:
            co_return std::move(stored.photo);
        case store::PhotoStep::Directory:
            ctx.fail(500, "ไม่สามารถเตรียมโฟลเดอร์อัปโหลดได้: " + stored.error);
            break;
        case store::PhotoStep::Read:
            ctx.fail(500, "ไม่สามารถเปิดไฟล์ KYC ได้: " + stored.error);
            break;
        case store::PhotoStep::Create:
            ctx.fail(500, fmt::format("{}: {}", kKycSaveFailed, stored.error));
            break;
        case store::PhotoStep::Copy:
        case store::PhotoStep::Close:
            ctx.fail(500, kKycSaveFailed);
            break;
    }
    // Reached only after ctx.fail, so the caller must stop without replying again.
    co_return std::nullopt;
}

// Reads the multipart application and stores its KYC image. Completes with false after
// replying.
core::Task<bool> readApplicationForm(Context& ctx, RegisterVolunteerRequest& app) {
    const Request& r = ctx.req;
    MultipartForm form;
    // parseMultipart returns an empty string on success, so any non-empty text, including the size
    // refusal, is a parse error.
    std::string formErr =
        r.body.size() > kFormLimit ? "http: request body too large" : parseMultipart(r, kFormLimit, form);
    if (!formErr.empty()) {
        ctx.fail(400, "ไม่สามารถอ่านข้อมูลแบบ Multipart ได้: " + formErr);
        co_return false;
    }
    app.WorkingArea = formValue(r, form, "working_area");
    // A value that parseInt rejects, such as "abc" or an absent field, leaves ExperienceYears at 0
    // instead of refusing the form.
    if (std::int64_t years = 0; parseInt(formValue(r, form, "experience_years"), years).empty())
        app.ExperienceYears = years;
    app.ExperienceDetail = formValue(r, form, "experience_detail");
    // Only the exact text "true" sets the flag; "1", "yes" or "TRUE" all give false.
    app.CanEmergency = formValue(r, form, "can_emergency") == "true";
    app.CanBodyRetrieval = formValue(r, form, "can_body_retrieval") == "true";
    app.AvailableDays = formValue(r, form, "available_days");
    app.AvailableTime = formValue(r, form, "available_time");

    // The image comes from the file part id_card_file; an id_card_image text field is never read
    // on this path.
    const FilePart* kyc = form.file("id_card_file");
    if (kyc == nullptr) {
        ctx.fail(400, kMissingKyc);
        co_return false;
    }
    // A full stop in a folder of the client's path leaves a "/" in the tail: never an image.
    std::string_view ext = store::fileExtension(kyc->filename);
    // The extension is checked before the size, so a large file with a wrong extension gets the
    // format message.
    if (!store::isImageExtension(ext)) {
        ctx.fail(400, "รองรับเอกสารรูปภาพ JPG, JPEG, PNG และ WEBP เท่านั้น");
        co_return false;
    }
    // An empty part is refused before any file is written.
    if (kyc->size() == 0) {
        ctx.fail(400, "ไฟล์ KYC ว่าง");
        co_return false;
    }
    if (kyc->size() > kMaxKycBytes) {
        ctx.fail(400, "ไฟล์ KYC ต้องมีขนาดไม่เกิน 5 MB");
        co_return false;
    }
    // Lower-casing means an upload named with PNG is stored with png.
    std::string lowerExt = trimLower(ext);
    std::optional<store::StoredPhoto> photo = co_await storeKycFile(ctx, *kyc, lowerExt);
    // storeKycFile has already answered 500, so only false is returned.
    if (!photo) co_return false;
    // The URL becomes the id_card_image value saved in the insert.
    app.IDCardImage = photo->url();
    co_return true;
}

}  // namespace

// Takes the application either as a multipart upload, which stores the image, or as JSON naming an
// image already stored; both must end with a non-blank image before the existence check and the
// insert, which answer 409 for an account with a record.
core::Task<void> RegisterVolunteer(Context& ctx) {
    RegisterVolunteerRequest app;
    if (ctx.uploaded()) {
        // holds is true when readApplicationForm has already replied with an error.
        if (const bool holds = !co_await readApplicationForm(ctx, app); holds) co_return;
    } else if (!json::decodeInto(ctx.req.body.text(), app).empty()) {
        co_return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    }
    // Only the JSON path can reach this with a blank value, since the multipart path always sets
    // the URL or replies.
    if (trimSpace(app.IDCardImage).empty()) co_return ctx.fail(400, kMissingKyc);

    // A failed count answers 500; a missing row is treated as no record.
    auto count = co_await ctx.store().selectOne<store::CountRow>(kCountVolunteerRecords, ctx.userId);
    if (!count.ok()) co_return ctx.fail(500, "ตรวจสอบข้อมูลอาสาสมัครไม่สำเร็จ: " + count.error);
    if (count.row && count.row->n > 0) co_return ctx.fail(409, kAlreadyApplied);

    sql::Result ins = co_await ctx.store().execute(
        kInsertVolunteer, ctx.userId, app.IDCardImage, app.WorkingArea, app.ExperienceYears, app.ExperienceDetail,
        app.CanEmergency, app.CanBodyRetrieval, app.AvailableDays, app.AvailableTime, nowUTC());
    // Applications of one account racing past the count meet the unique key on user_id:
    // the later one is refused like any account that already has a record.
    if (ins.errorCode == sql::kErrDuplicateKey) co_return ctx.fail(409, kAlreadyApplied);
    // Any other insert failure is a 500.
    if (!ins) co_return ctx.fail(500, "ไม่สามารถสร้างข้อมูลอาสาสมัครได้: " + ins.error);
    // An insertId of 0 means the record's key was not returned, even though the insert succeeded.
    if (ins.insertId == 0) co_return ctx.fail(500, "สร้าง Volunteer สำเร็จแต่ไม่สามารถอ่าน ID ได้");

    // The reply repeats the defaults that kInsertVolunteer wrote rather than reading the row back.
    ctx.reply(json::Map{{"application_status", "pending"},
                        {"id_card_image", app.IDCardImage},
                        {"is_approved", false},
                        {"is_online", false},
                        {"message", "ส่งใบสมัครอาสาสมัครเรียบร้อยแล้ว"},
                        {"next_step", "admin_review"},
                        {"role", "volunteer"},
                        {"status", "pending"},
                        {"success", true},
                        {"user_id", ctx.userId},
                        {"volunteer_id", ins.insertId}});
}

// Reports the caller's record with its training progress, and on each call recomputes the tier
// from passed courses and writes it back, so the reply's tier_level is the derived value, not the
// one read from the row.
core::Task<void> GetVolunteerStatus(Context& ctx) {
    // The average rating reads volunteer_reviews, which the store's guard makes again when it
    // is missing: no applicant is told that no application exists for want of that table.
    auto found = co_await ctx.store().selectOne<store::VolunteerStatusRow>(kSelectStatus, ctx.userId);
    if (!found.row) co_return ctx.fail(404, "ยังไม่ได้สมัครเป็นอาสาสมัคร");
    const store::VolunteerStatusRow& v = *found.row;
    std::int64_t volunteerId = v.volunteer_id;

    auto passed = co_await ctx.store().selectOne<store::CountRow>(kCountPassedCourses, volunteerId);
    if (!passed.ok()) co_return ctx.fail(500, "ไม่สามารถตรวจสอบผลการอบรมได้: " + passed.error);
    // A missing count row counts as 0, giving the untrained level.
    std::int64_t passedCourses = passed.row ? passed.row->n : 0;
    auto total = co_await ctx.store().selectOne<store::CountRow>(kCountActiveCourses);
    if (!total.ok()) co_return ctx.fail(500, "ไม่สามารถตรวจสอบจำนวนหลักสูตรได้: " + total.error);
    std::int64_t totalCourses = total.row ? total.row->n : 0;

    // The tier is written for any record found, pending or rejected included; for example 2 passes
    // store operational and report Silver.
    auto [tier, level] = getVolunteerLevel(passedCourses);
    sql::Result upd = co_await ctx.store().execute(kUpdateTier, tier, volunteerId);
    // A failed tier write stops the reply, although the reads before it succeeded.
    if (!upd) co_return ctx.fail(500, "ไม่สามารถอัปเดตระดับอาสาสมัครได้: " + upd.error);

    ctx.reply(json::Map{{"success", true},
                        {"volunteer", json::Map{{"application_status", v.application_status},
                                                {"avg_rating", v.avg_rating},
                                                {"can_body_retrieval", v.can_body_retrieval},
                                                {"can_emergency", v.can_emergency},
                                                {"experience_years", v.experience_years},
                                                {"full_name", v.full_name},
                                                {"is_approved", v.is_approved},
                                                {"is_online", v.is_online},
                                                {"passed_courses", passedCourses},
                                                {"profile_image", v.profile_image},
                                                {"rejection_reason", v.rejection_reason},
                                                {"tier_level", tier},
                                                {"total_courses", totalCourses},
                                                {"total_missions", v.total_missions},
                                                {"volunteer_id", volunteerId},
                                                {"volunteer_level", level},
                                                {"working_area", v.working_area}}}});
}

// The route's rule has found the volunteer record, approved or not.
core::Task<void> ToggleOnlineStatus(Context& ctx) {
    // Dereferencing relies on the route's rule having set ctx.volunteer before this runs.
    const store::Volunteer& v = *ctx.volunteer;
    // Both the approval flag and the status must agree; a record with only one of them set is
    // refused.
    if (!v.isApproved || v.applicationStatus != "approved")
        co_return ctx.fail(403, "บัญชีอาสาสมัครยังไม่ได้รับการอนุมัติจาก Admin");

    // The new value flips the state the route's rule read, and the reply reports that new value.
    bool online = !v.isOnline;
    sql::Result upd = co_await ctx.store().execute(kUpdateOnline, online, ctx.userId);
    if (!upd) co_return ctx.fail(500, "ไม่สามารถเปลี่ยนสถานะได้: " + upd.error);
    ctx.reply(json::Map{{"is_online", online}, {"message", getOnlineStatusMessage(online)}, {"success", true}});
}

// Lists every application for administrators, refusing the whole listing if any row failed to map.
core::Task<void> GetPendingVolunteers(Context& ctx) {
    auto applications = co_await ctx.store().select<store::VolunteerApplicationRow>(kSelectApplications);
    if (!applications.ok()) co_return ctx.fail(500, "ไม่สามารถดึงข้อมูลใบสมัครอาสาสมัครได้: " + applications.error);
    // unreadable names rows that could not be read into VolunteerApplicationRow; one such row
    // fails the whole list.
    if (!applications.unreadable.empty()) co_return ctx.fail(500, "อ่านข้อมูลใบสมัครไม่สำเร็จ: " + applications.unreadable);

    json::Array list;
    list.reserve(applications.size());
    for (const store::VolunteerApplicationRow& row : applications) {
        list.emplace_back(json::Record{{"volunteer_id", row.volunteer_id},
                                       {"user_id", row.user_id},
                                       {"username", row.username},
                                       {"full_name", row.full_name},
                                       {"email", row.email},
                                       {"phone", row.phone},
                                       {"id_card_image", row.id_card_image},
                                       {"working_area", row.working_area},
                                       {"experience_years", row.experience_years},
                                       {"experience_detail", row.experience_detail},
                                       {"can_emergency", row.can_emergency},
                                       {"can_body_retrieval", row.can_body_retrieval},
                                       {"available_days", row.available_days},
                                       {"available_time", row.available_time},
                                       {"tier_level", row.tier_level},
                                       {"application_status", row.application_status},
                                       {"created_at", row.created_at}});
    }
    // count always equals the number of listed records.
    auto count = static_cast<std::int64_t>(list.size());
    ctx.reply(json::Map{{"count", count}, {"success", true}, {"volunteers", std::move(list)}});
}

// Approves a pending or rejected record by volunteer_id, answering 404 when none exists and 409
// when it is already approved.
core::Task<void> ApproveVolunteer(Context& ctx) {
    ApproveVolunteerRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    // A missing or zero volunteer_id decodes as 0 and is refused here, as is any negative id.
    if (req.VolunteerID < 1) co_return ctx.fail(400, "ไม่พบ Volunteer ID");

    auto record = co_await ctx.store().selectOne<store::VolunteerDecisionRow>(kSelectDecisionState, req.VolunteerID);
    if (!record.row) co_return ctx.fail(404, kNoVolunteerRecord);
    // Only an already approved status is refused, so a rejected application can still be approved.
    if (record.row->application_status == "approved") co_return ctx.fail(409, "อาสาสมัครรายนี้ได้รับการอนุมัติแล้ว");
    // The owner's user_id is read before the update so the reply can name the account.
    std::int64_t userId = record.row->user_id;

    // The update's success is not tied to a changed row count, so the reply follows any statement
    // that runs without error.
    sql::Result upd = co_await ctx.store().execute(kApprove, req.VolunteerID);
    if (!upd) co_return ctx.fail(500, "ไม่สามารถอนุมัติอาสาสมัครได้: " + upd.error);
    ctx.reply(json::Map{{"application_status", "approved"},
                        {"is_approved", true},
                        {"message", "อนุมัติอาสาสมัครเรียบร้อยแล้ว"},
                        {"next_step", "training"},
                        {"success", true},
                        {"tier_level", "basic"},
                        {"user_id", userId},
                        {"volunteer_id", req.VolunteerID}});
}

// Rejects a record by volunteer_id with no status check, so an approved volunteer can also be
// rejected and taken offline.
core::Task<void> RejectVolunteer(Context& ctx) {
    RejectVolunteerRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) co_return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    if (req.VolunteerID < 1) co_return ctx.fail(400, "ไม่พบ Volunteer ID");
    // For example a body with only rejection_reason "x" stores "x", and a body with neither key
    // stores the default text.
    std::string reason = !req.Reason.empty()            ? req.Reason
                         : !req.RejectionReason.empty() ? req.RejectionReason
                                                        : "ไม่ผ่านการพิจารณาคุณสมบัติ";

    // The owner lookup only confirms the record exists and supplies user_id for the reply.
    auto owner = co_await ctx.store().selectOne<store::VolunteerOwnerRow>(kSelectOwner, req.VolunteerID);
    if (!owner.row) co_return ctx.fail(404, kNoVolunteerRecord);
    std::int64_t userId = owner.row->user_id;

    // The chosen reason is both stored in rejection_reason and echoed in the reply.
    sql::Result upd = co_await ctx.store().execute(kReject, reason, req.VolunteerID);
    if (!upd) co_return ctx.fail(500, "ไม่สามารถปฏิเสธใบสมัครได้: " + upd.error);
    ctx.reply(json::Map{{"application_status", "rejected"},
                        {"is_approved", false},
                        {"message", "ปฏิเสธใบสมัครอาสาสมัครแล้ว"},
                        {"reason", reason},
                        {"success", true},
                        {"user_id", userId},
                        {"volunteer_id", req.VolunteerID}});
}

}  // namespace pawlert
