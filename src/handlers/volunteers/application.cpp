// Volunteer records: the application with its KYC image, the owner's status and tier,
// availability, and the administrators' list, approval and rejection of applications.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "core/multipart.hpp"
#include "core/reply.hpp"
#include "handlers/volunteers/reviews.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "routes/route.hpp"
#include "store/photos.hpp"

namespace pawlert {
namespace {

// The application as either request form gives it.
struct RegisterVolunteerRequest {
    std::string IDCardImage, WorkingArea, ExperienceDetail, AvailableDays, AvailableTime;
    std::int64_t ExperienceYears = 0;
    bool CanEmergency = false, CanBodyRetrieval = false;
    static constexpr std::string_view jsonName = "RegisterVolunteerRequest";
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
    std::string Reason, RejectionReason;
    static constexpr std::string_view jsonName = "RejectVolunteerRequest";
    json::Fields jsonFields() {
        return {{"volunteer_id", &VolunteerID}, {"reason", &Reason}, {"rejection_reason", &RejectionReason}};
    }
};

constexpr std::string_view kCountVolunteerRecords = "SELECT COUNT(*) AS n FROM volunteers WHERE user_id = ?";
constexpr std::string_view kInsertVolunteer =
    "INSERT INTO volunteers (user_id, id_card_image, tier_level, is_approved, application_status, is_online,"
    " working_area, experience_years, experience_detail, can_emergency, can_body_retrieval, available_days,"
    " available_time, total_missions, avg_rating, created_at)"
    " VALUES (?, ?, 'basic', FALSE, 'pending', FALSE, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?)";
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
constexpr std::string_view kCountPassedCourses =
    "SELECT COUNT(DISTINCT training_id) AS n FROM volunteer_quiz_results WHERE volunteer_id = ? AND is_passed = 1";
constexpr std::string_view kCountActiveCourses =
    "SELECT COUNT(DISTINCT title) AS n FROM volunteer_training WHERE is_active = 1";
constexpr std::string_view kUpdateTier = "UPDATE volunteers SET tier_level = ? WHERE volunteer_id = ?";
constexpr std::string_view kUpdateOnline = "UPDATE volunteers SET is_online = ? WHERE user_id = ?";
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
constexpr std::string_view kApprove =
    "UPDATE volunteers SET is_approved = true, application_status = 'approved', tier_level = 'basic',"
    " is_online = false WHERE volunteer_id = ?";
constexpr std::string_view kSelectOwner = "SELECT user_id FROM volunteers WHERE volunteer_id = ?";
constexpr std::string_view kReject =
    "UPDATE volunteers SET is_approved = false, application_status = 'rejected', rejection_reason = ?,"
    " is_online = false WHERE volunteer_id = ?";

constexpr std::size_t kFormLimit = 10 * MiB;
constexpr std::size_t kMaxKycBytes = 5 * MiB;
constexpr std::string_view kAlreadyApplied = "บัญชีนี้มีข้อมูลอาสาสมัครอยู่แล้ว";
constexpr std::string_view kMissingKyc = "กรุณาแนบเอกสารยืนยันตัวตน (KYC)";
constexpr std::string_view kKycSaveFailed = "ไม่สามารถบันทึกไฟล์ KYC ได้";
constexpr std::string_view kNoVolunteerRecord = "ไม่พบข้อมูลอาสาสมัคร";

// The tier stored in tier_level and the level shown beside it, from the passed-course count.
std::pair<std::string_view, std::string_view> getVolunteerLevel(std::int64_t passedCourses) {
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
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
}

// The KYC image as uploads/volunteer_kyc_<user>_<unix nanoseconds><lower-case ext>. Returns
// nothing after answering 500.
std::optional<store::StoredPhoto> storeKycFile(Context& ctx, const FilePart& kyc, std::string_view ext) {
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    store::PhotoResult stored = store::storePhoto(
        kyc, {.subdir = "", .base = fmt::format("volunteer_kyc_{}_{}", ctx.userId, nanos), .ext = std::string(ext)});
    switch (stored.failed) {
        case store::PhotoStep::None:
            return std::move(stored.photo);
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
    return std::nullopt;
}

// Reads the multipart application and stores its KYC image (removed again unless the caller
// keeps it). Returns false after replying.
bool readApplicationForm(Context& ctx, RegisterVolunteerRequest& app, std::optional<store::StoredPhoto>& photo) {
    const Request& r = ctx.req;
    MultipartForm form;
    std::string formErr =
        r.body.size() > kFormLimit ? "http: request body too large" : parseMultipart(r, kFormLimit, form);
    if (!formErr.empty()) {
        ctx.fail(400, "ไม่สามารถอ่านข้อมูลแบบ Multipart ได้: " + formErr);
        return false;
    }
    app.WorkingArea = formValue(r, form, "working_area");
    if (std::int64_t years = 0; parseInt(formValue(r, form, "experience_years"), years).empty())
        app.ExperienceYears = years;
    app.ExperienceDetail = formValue(r, form, "experience_detail");
    app.CanEmergency = formValue(r, form, "can_emergency") == "true";
    app.CanBodyRetrieval = formValue(r, form, "can_body_retrieval") == "true";
    app.AvailableDays = formValue(r, form, "available_days");
    app.AvailableTime = formValue(r, form, "available_time");

    const FilePart* kyc = form.file("id_card_file");
    if (kyc == nullptr) {
        ctx.fail(400, kMissingKyc);
        return false;
    }
    // A full stop in a folder of the client's path leaves a "/" in the tail: never an image.
    std::string_view ext = store::fileExtension(kyc->filename);
    if (!store::isImageExtension(ext)) {
        ctx.fail(400, "รองรับเอกสารรูปภาพ JPG, JPEG, PNG และ WEBP เท่านั้น");
        return false;
    }
    if (kyc->size() == 0) {
        ctx.fail(400, "ไฟล์ KYC ว่าง");
        return false;
    }
    if (kyc->size() > kMaxKycBytes) {
        ctx.fail(400, "ไฟล์ KYC ต้องมีขนาดไม่เกิน 5 MB");
        return false;
    }
    photo = storeKycFile(ctx, *kyc, trimLower(ext));
    if (!photo) return false;
    app.IDCardImage = photo->url();
    return true;
}

}  // namespace

void RegisterVolunteer(Context& ctx) {
    RegisterVolunteerRequest app;
    // A stored KYC image goes away again unless the record that names it is written.
    std::optional<store::StoredPhoto> kyc;
    if (ctx.req.header("Content-Type").starts_with("multipart/form-data")) {
        if (!readApplicationForm(ctx, app, kyc)) return;
    } else if (!json::decodeInto(ctx.req.body.text(), app).empty()) {
        return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    }
    if (trimSpace(app.IDCardImage).empty()) return ctx.fail(400, kMissingKyc);

    sql::Result count = ctx.store().execute(kCountVolunteerRecords, ctx.userId);
    if (!count) return ctx.fail(500, "ตรวจสอบข้อมูลอาสาสมัครไม่สำเร็จ: " + count.error);
    if (const sql::Row* row = count.first(); row && row->i64("n") > 0) return ctx.fail(409, kAlreadyApplied);

    sql::Result ins = ctx.store().execute(kInsertVolunteer, ctx.userId, app.IDCardImage, app.WorkingArea,
                                          app.ExperienceYears, app.ExperienceDetail, app.CanEmergency,
                                          app.CanBodyRetrieval, app.AvailableDays, app.AvailableTime, nowUTC());
    // Applications of one account racing past the count meet the unique key on user_id:
    // the later one is refused like any account that already has a record.
    if (ins.errorCode == sql::kErrDuplicateKey) return ctx.fail(409, kAlreadyApplied);
    if (!ins) return ctx.fail(500, "ไม่สามารถสร้างข้อมูลอาสาสมัครได้: " + ins.error);
    if (kyc) kyc->keep();
    if (ins.insertId == 0) return ctx.fail(500, "สร้าง Volunteer สำเร็จแต่ไม่สามารถอ่าน ID ได้");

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

void GetVolunteerStatus(Context& ctx) {
    // The average rating reads volunteer_reviews; without the table every applicant would be
    // told that no application exists.
    createVolunteerReviewsTable(ctx.store());
    sql::Result res = ctx.store().execute(kSelectStatus, ctx.userId);
    const sql::Row* v = res ? res.first() : nullptr;
    if (!v || v->isNull("tier_level") || v->isNull("is_approved") || v->isNull("application_status") ||
        v->isNull("is_online"))
        return ctx.fail(404, "ยังไม่ได้สมัครเป็นอาสาสมัคร");
    std::int64_t volunteerId = v->i64("volunteer_id");

    sql::Result passed = ctx.store().execute(kCountPassedCourses, volunteerId);
    if (!passed) return ctx.fail(500, "ไม่สามารถตรวจสอบผลการอบรมได้: " + passed.error);
    std::int64_t passedCourses = passed.empty() ? 0 : passed.rows[0].i64("n");
    sql::Result total = ctx.store().execute(kCountActiveCourses);
    if (!total) return ctx.fail(500, "ไม่สามารถตรวจสอบจำนวนหลักสูตรได้: " + total.error);
    std::int64_t totalCourses = total.empty() ? 0 : total.rows[0].i64("n");

    auto [tier, level] = getVolunteerLevel(passedCourses);
    if (sql::Result upd = ctx.store().execute(kUpdateTier, tier, volunteerId); !upd)
        return ctx.fail(500, "ไม่สามารถอัปเดตระดับอาสาสมัครได้: " + upd.error);

    ctx.reply(json::Map{{"success", true},
                        {"volunteer", json::Map{{"application_status", v->str("application_status")},
                                                {"avg_rating", v->f64("avg_rating")},
                                                {"can_body_retrieval", v->boolean("can_body_retrieval")},
                                                {"can_emergency", v->boolean("can_emergency")},
                                                {"experience_years", v->i64("experience_years")},
                                                {"full_name", v->str("full_name")},
                                                {"is_approved", v->boolean("is_approved")},
                                                {"is_online", v->boolean("is_online")},
                                                {"passed_courses", passedCourses},
                                                {"profile_image", v->str("profile_image")},
                                                {"rejection_reason", v->str("rejection_reason")},
                                                {"tier_level", tier},
                                                {"total_courses", totalCourses},
                                                {"total_missions", v->i64("total_missions")},
                                                {"volunteer_id", volunteerId},
                                                {"volunteer_level", level},
                                                {"working_area", v->str("working_area")}}}});
}

// The route's rule has found the volunteer record, approved or not.
void ToggleOnlineStatus(Context& ctx) {
    const store::Volunteer& v = *ctx.volunteer;
    if (!v.isApproved || v.applicationStatus != "approved") return ctx.fail(403, "บัญชีอาสาสมัครยังไม่ได้รับการอนุมัติจาก Admin");

    bool online = !v.isOnline;
    if (sql::Result upd = ctx.store().execute(kUpdateOnline, online, ctx.userId); !upd)
        return ctx.fail(500, "ไม่สามารถเปลี่ยนสถานะได้: " + upd.error);
    ctx.reply(json::Map{{"is_online", online}, {"message", getOnlineStatusMessage(online)}, {"success", true}});
}

void GetPendingVolunteers(Context& ctx) {
    sql::Result res = ctx.store().execute(kSelectApplications);
    if (!res) return ctx.fail(500, "ไม่สามารถดึงข้อมูลใบสมัครอาสาสมัครได้: " + res.error);

    json::Array list;
    list.reserve(res.rows.size());
    for (const sql::Row& row : res.rows) {
        if (row.isNull("created_at"))
            return ctx.fail(500,
                            "อ่านข้อมูลใบสมัครไม่สำเร็จ: sql: Scan error on column index 16, name \"created_at\":"
                            " converting NULL is unsupported");
        list.emplace_back(json::Record{{"volunteer_id", row.i64("volunteer_id")},
                                       {"user_id", row.i64("user_id")},
                                       {"username", row.str("username")},
                                       {"full_name", row.str("full_name")},
                                       {"email", row.str("email")},
                                       {"phone", row.str("phone")},
                                       {"id_card_image", row.str("id_card_image")},
                                       {"working_area", row.str("working_area")},
                                       {"experience_years", row.i64("experience_years")},
                                       {"experience_detail", row.str("experience_detail")},
                                       {"can_emergency", row.boolean("can_emergency")},
                                       {"can_body_retrieval", row.boolean("can_body_retrieval")},
                                       {"available_days", row.str("available_days")},
                                       {"available_time", row.str("available_time")},
                                       {"tier_level", row.str("tier_level")},
                                       {"application_status", row.str("application_status")},
                                       {"created_at", row.time("created_at")}});
    }
    auto count = static_cast<std::int64_t>(list.size());
    ctx.reply(json::Map{{"count", count}, {"success", true}, {"volunteers", std::move(list)}});
}

void ApproveVolunteer(Context& ctx) {
    ApproveVolunteerRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    if (req.VolunteerID < 1) return ctx.fail(400, "ไม่พบ Volunteer ID");

    sql::Result res = ctx.store().execute(kSelectDecisionState, req.VolunteerID);
    const sql::Row* row = res ? res.first() : nullptr;
    if (!row || row->isNull("user_id") || row->isNull("application_status")) return ctx.fail(404, kNoVolunteerRecord);
    if (row->str("application_status") == "approved") return ctx.fail(409, "อาสาสมัครรายนี้ได้รับการอนุมัติแล้ว");
    std::int64_t userId = row->i64("user_id");

    if (sql::Result upd = ctx.store().execute(kApprove, req.VolunteerID); !upd)
        return ctx.fail(500, "ไม่สามารถอนุมัติอาสาสมัครได้: " + upd.error);
    ctx.reply(json::Map{{"application_status", "approved"},
                        {"is_approved", true},
                        {"message", "อนุมัติอาสาสมัครเรียบร้อยแล้ว"},
                        {"next_step", "training"},
                        {"success", true},
                        {"tier_level", "basic"},
                        {"user_id", userId},
                        {"volunteer_id", req.VolunteerID}});
}

void RejectVolunteer(Context& ctx) {
    RejectVolunteerRequest req;
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) return ctx.fail(400, "ข้อมูลไม่ถูกต้อง");
    if (req.VolunteerID < 1) return ctx.fail(400, "ไม่พบ Volunteer ID");
    std::string reason = !req.Reason.empty()            ? req.Reason
                         : !req.RejectionReason.empty() ? req.RejectionReason
                                                        : "ไม่ผ่านการพิจารณาคุณสมบัติ";

    sql::Result res = ctx.store().execute(kSelectOwner, req.VolunteerID);
    const sql::Row* row = res ? res.first() : nullptr;
    if (!row || row->isNull("user_id")) return ctx.fail(404, kNoVolunteerRecord);
    std::int64_t userId = row->i64("user_id");

    if (sql::Result upd = ctx.store().execute(kReject, reason, req.VolunteerID); !upd)
        return ctx.fail(500, "ไม่สามารถปฏิเสธใบสมัครได้: " + upd.error);
    ctx.reply(json::Map{{"application_status", "rejected"},
                        {"is_approved", false},
                        {"message", "ปฏิเสธใบสมัครอาสาสมัครแล้ว"},
                        {"reason", reason},
                        {"success", true},
                        {"user_id", userId},
                        {"volunteer_id", req.VolunteerID}});
}

}  // namespace pawlert
