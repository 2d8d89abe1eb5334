// Volunteer records: the application with its KYC image, the owner's status and tier,
// availability, and the administrators' list, approval and rejection of applications.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "core/multipart.hpp"
#include "core/reply.hpp"
#include "core/uploads.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "handlers/review.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// The application as either request form gives it.
struct RegisterVolunteerRequest {
    // Filled either from multipart values by readApplicationForm or by json::decodeInto through
    // jsonFields. In the multipart case IDCardImage is the stored URL path. In the JSON case it is
    // whatever string the client sent.
    std::string IDCardImage, WorkingArea, ExperienceDetail, AvailableDays, AvailableTime;
    std::int64_t ExperienceYears = 0;
    bool CanEmergency = false, CanBodyRetrieval = false;
    static constexpr std::string_view jsonName = "RegisterVolunteerRequest";
    // Maps JSON keys to member pointers for json::decodeInto. The multipart path does not use this
    // table; there the image comes from the id_card_file part instead of an id_card_image value.
    json::Fields jsonFields() {
        return {{"id_card_image", &IDCardImage},        {"working_area", &WorkingArea},
                {"experience_years", &ExperienceYears}, {"experience_detail", &ExperienceDetail},
                {"can_emergency", &CanEmergency},       {"can_body_retrieval", &CanBodyRetrieval},
                {"available_days", &AvailableDays},     {"available_time", &AvailableTime}};
    }
};

// Body of ApproveVolunteer. A missing volunteer_id leaves VolunteerID at 0, which the handler's
// check for values below 1 refuses.
struct ApproveVolunteerRequest {
    std::int64_t VolunteerID = 0;
    static constexpr std::string_view jsonName = "ApproveVolunteerRequest";
    json::Fields jsonFields() { return {{"volunteer_id", &VolunteerID}}; }
};

// Body of RejectVolunteer. Reason and RejectionReason are two accepted keys for one value; when
// both are non-empty, Reason is used.
struct RejectVolunteerRequest {
    std::int64_t VolunteerID = 0;
    std::string Reason, RejectionReason;
    static constexpr std::string_view jsonName = "RejectVolunteerRequest";
    json::Fields jsonFields() {
        return {{"volunteer_id", &VolunteerID}, {"reason", &Reason}, {"rejection_reason", &RejectionReason}};
    }
};

// RegisterVolunteer uses this to refuse a second application: any count above zero answers 409.
constexpr std::string_view kCountVolunteerRecords = "SELECT COUNT(*) FROM volunteers WHERE user_id = ?";
// A new record starts as tier 'basic', unapproved, 'pending' and offline, with zero missions and
// rating. The ten placeholders take, in order, the user, the image, the seven application fields
// and created_at.
constexpr std::string_view kInsertVolunteer =
    "INSERT INTO volunteers (user_id, id_card_image, tier_level, is_approved, application_status, is_online,"
    " working_area, experience_years, experience_detail, can_emergency, can_body_retrieval, available_days,"
    " available_time, total_missions, avg_rating, created_at)"
    " VALUES (?, ?, 'basic', FALSE, 'pending', FALSE, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?)";
// GetVolunteerStatus reads columns 0–13 by index. Columns 1, 2, 3 and 5 have no COALESCE, so a
// NULL there is treated as no application. The subquery averages only positive ratings and gives 0
// when there are none; for example, ratings 4, 5 and 0 average to 4.5. LIMIT 1 keeps a single row
// per user.
constexpr std::string_view kSelectStatus =
    "SELECT v.volunteer_id, v.tier_level, v.is_approved, v.application_status, COALESCE(v.rejection_reason, ''),"
    " v.is_online, COALESCE(v.working_area, ''), COALESCE(v.experience_years, 0), COALESCE(v.can_emergency, 0),"
    " COALESCE(v.can_body_retrieval, 0), COALESCE(v.total_missions, 0),"
    " (SELECT COALESCE(AVG(vr.rating), 0) FROM volunteer_reviews vr"
    "  WHERE vr.volunteer_id = v.volunteer_id AND vr.rating IS NOT NULL AND vr.rating > 0),"
    " COALESCE(u.full_name, ''), COALESCE(u.profile_image, '')"
    " FROM volunteers v INNER JOIN users u ON v.user_id = u.user_id WHERE v.user_id = ? LIMIT 1";
// Counts distinct trainings, so passing the same training's quiz twice still counts once.
constexpr std::string_view kCountPassedCourses =
    "SELECT COUNT(DISTINCT training_id) FROM volunteer_quiz_results WHERE volunteer_id = ? AND is_passed = 1";
// Counts distinct titles of active trainings. The result is reported as total_courses and is not
// used in choosing the tier.
constexpr std::string_view kCountActiveCourses =
    "SELECT COUNT(DISTINCT title) FROM volunteer_training WHERE is_active = 1";
// Runs on every status read, so the stored tier follows the current passed-course count.
constexpr std::string_view kUpdateTier = "UPDATE volunteers SET tier_level = ? WHERE volunteer_id = ?";
// Read by ToggleOnlineStatus, which answers 404 if any of the three columns is NULL.
constexpr std::string_view kSelectAvailability =
    "SELECT is_online, is_approved, application_status FROM volunteers WHERE user_id = ? LIMIT 1";
constexpr std::string_view kUpdateOnline = "UPDATE volunteers SET is_online = ? WHERE user_id = ?";
// Lists every application whatever its status, newest first. created_at (column 16) has no
// COALESCE, and GetPendingVolunteers checks it for NULL on each row.
constexpr std::string_view kSelectApplications =
    "SELECT v.volunteer_id, v.user_id, COALESCE(u.username, ''), COALESCE(u.full_name, ''), COALESCE(u.email, ''),"
    " COALESCE(u.phone, ''), COALESCE(v.id_card_image, ''), COALESCE(v.working_area, ''),"
    " COALESCE(v.experience_years, 0), COALESCE(v.experience_detail, ''), COALESCE(v.can_emergency, 0),"
    " COALESCE(v.can_body_retrieval, 0), COALESCE(v.available_days, ''), COALESCE(v.available_time, ''),"
    " COALESCE(v.tier_level, ''), COALESCE(v.application_status, ''), v.created_at"
    " FROM volunteers v INNER JOIN users u ON v.user_id = u.user_id ORDER BY v.created_at DESC";
// The owner and current status are read first so that a record that is already approved can be
// refused with 409.
constexpr std::string_view kSelectDecisionState =
    "SELECT user_id, application_status FROM volunteers WHERE volunteer_id = ?";
// Approval resets the tier to 'basic' and the online flag to false, whatever their earlier values.
// A rejection_reason left by an earlier rejection is not cleared.
constexpr std::string_view kApprove =
    "UPDATE volunteers SET is_approved = true, application_status = 'approved', tier_level = 'basic',"
    " is_online = false WHERE volunteer_id = ?";
// Rejection reads only the owner, for the reply. It does not read the current status.
constexpr std::string_view kSelectOwner = "SELECT user_id FROM volunteers WHERE volunteer_id = ?";
// Stores the chosen reason and sets the record offline. Because ToggleOnlineStatus needs both
// is_approved and 'approved', a rejected record cannot go online.
constexpr std::string_view kReject =
    "UPDATE volunteers SET is_approved = false, application_status = 'rejected', rejection_reason = ?,"
    " is_online = false WHERE volunteer_id = ?";

// Limit for the whole multipart body. readApplicationForm refuses a larger body before parsing and
// also passes this limit to parseMultipart.
constexpr std::size_t kFormLimit = 10 * MiB;
// Limit for the KYC image alone, checked after parsing. 5 MiB is 5,242,880 bytes.
constexpr std::size_t kMaxKycBytes = 5 * MiB;
// Compared with the insert's errorCode to recognise the unique key on user_id refusing a second
// record.
constexpr unsigned kDuplicateKey = 1062;
// Reply texts used on more than one path. kAlreadyApplied serves both the count check and the
// duplicate-key case.
constexpr std::string_view kAlreadyApplied = "บัญชีนี้มีข้อมูลอาสาสมัครอยู่แล้ว";
constexpr std::string_view kMissingKyc = "กรุณาแนบเอกสารยืนยันตัวตน (KYC)";
constexpr std::string_view kKycSaveFailed = "ไม่สามารถบันทึกไฟล์ KYC ได้";
constexpr std::string_view kNoVolunteerRecord = "ไม่พบข้อมูลอาสาสมัคร";

// The tier stored in tier_level and the level shown beside it, from the passed-course count.
std::pair<std::string_view, std::string_view> getVolunteerLevel(std::int64_t passedCourses) {
    // Maps the passed-course count to a tier and a label. Three or more gives expert and Gold, so
    // 4 passes is also expert. Two gives operational and Silver, one gives basic and Bronze. Zero
    // or a negative count gives basic with the untrained label.
    if (passedCourses >= 3) return {"expert", "Gold"};
    if (passedCourses == 2) return {"operational", "Silver"};
    if (passedCourses == 1) return {"basic", "Bronze"};
    return {"basic", "ยังไม่ผ่านการอบรม"};
}

// Picks the reply text from the new state, not the previous one.
std::string_view getOnlineStatusMessage(bool isOnline) {
    return isOnline ? "เปิดสถานะพร้อมรับงานแล้ว" : "ปิดสถานะพร้อมรับงานแล้ว";
}

// The extension of the client's file name, lower-cased: from the last full stop of the last
// path element; "" when that element has none.
std::string lowerExtension(std::string_view filename) {
    // Strips directory parts with either kind of slash, so "a.b/scan" yields "" rather than
    // ".b/scan".
    if (auto slash = filename.find_last_of("/\\"); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
    // Uses the last dot: "id.card.PNG" gives ".png". A name that is only ".png" also gives ".png".
    auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(filename.substr(dot));
    // Lower-cases ASCII letters only, so ".JPG" and ".Png" pass isImageExtension. Other bytes are
    // kept as they are.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool isImageExtension(std::string_view ext) {
    // Requires an exact match with the lower-cased extension, so an empty extension is refused.
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

// The service's current time as a UTC wall-clock value.
json::DateTime nowUTC() {
    // gmtime_r writes into a local struct instead of the shared static buffer used by gmtime.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // tm_year counts from 1900 and tm_mon from 0, which is why the offsets are added.
    return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
}

// Writes the KYC image to uploads/volunteer_kyc_<user>_<unix nanoseconds><ext>. Returns its
// URL path, or nothing after answering 500. A file whose copy fails is removed again.
std::optional<std::string> storeKycFile(Response& w, const FilePart& kyc, std::int64_t userId, std::string_view ext) {
    // ensureDir returns an error string, empty on success. Its text is appended to the 500
    // message.
    std::string dir(kUploadsDir);
    if (std::string err = ensureDir(dir); !err.empty()) {
        writeError(w, 500, "ไม่สามารถเตรียมโฟลเดอร์อัปโหลดได้: " + err);
        return std::nullopt;
    }
    // Nanoseconds since the epoch keep successive uploads by one user under distinct names. For
    // example, user 42 sending scan.PNG gets volunteer_kyc_42_<nanoseconds>.png.
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string name = fmt::format("volunteer_kyc_{}_{}{}", userId, nanos, ext);
    std::string path = dir + "/" + name;
    OutputFile out;
    if (std::string err = out.create(path); !err.empty()) {
        writeError(w, 500, fmt::format("{}: {}", kKycSaveFailed, err));
        return std::nullopt;
    }
    // Both copy and close run before either result is checked, so the descriptor is closed even
    // when the copy fails.
    std::string copyErr = kyc.copyTo(out.fd());
    std::string closeErr = out.close();
    if (!copyErr.empty() || !closeErr.empty()) {
        ::unlink(path.c_str());
        writeError(w, 500, kKycSaveFailed);
        return std::nullopt;
    }
    // The returned URL uses the /uploads/ prefix and the bare file name, not the directory path on
    // disk.
    return "/uploads/" + name;
}

// Reads the multipart application and stores its KYC image. Returns false after replying.
bool readApplicationForm(Response& w, const Request& r, std::int64_t userId, RegisterVolunteerRequest& app) {
    MultipartForm form;
    // The body size is checked first, so an oversized body gets the same 400 without being parsed.
    std::string formErr =
        r.body.size() > kFormLimit ? "http: request body too large" : parseMultipart(r, kFormLimit, form);
    if (!formErr.empty()) {
        writeError(w, 400, "ไม่สามารถอ่านข้อมูลแบบ Multipart ได้: " + formErr);
        return false;
    }
    app.WorkingArea = formValue(r, form, "working_area");
    // A missing or non-numeric experience_years leaves ExperienceYears at 0 instead of failing the
    // request.
    if (std::int64_t years = 0; parseInt(formValue(r, form, "experience_years"), years).empty())
        app.ExperienceYears = years;
    app.ExperienceDetail = formValue(r, form, "experience_detail");
    // Only the exact text "true" sets these flags; "1", "on" and "True" all read as false.
    app.CanEmergency = formValue(r, form, "can_emergency") == "true";
    app.CanBodyRetrieval = formValue(r, form, "can_body_retrieval") == "true";
    app.AvailableDays = formValue(r, form, "available_days");
    app.AvailableTime = formValue(r, form, "available_time");

    // The image comes from the id_card_file part; an id_card_image text field in the form is
    // ignored.
    const FilePart* kyc = form.file("id_card_file");
    if (kyc == nullptr) {
        writeError(w, 400, kMissingKyc);
        return false;
    }
    // Checks run in this order: part present, image extension, non-empty, size limit. Nothing is
    // written until all of them pass, so a refused upload stores no file.
    std::string ext = lowerExtension(kyc->filename);
    if (!isImageExtension(ext)) {
        writeError(w, 400, "รองรับเอกสารรูปภาพ JPG, JPEG, PNG และ WEBP เท่านั้น");
        return false;
    }
    if (kyc->size() == 0) {
        writeError(w, 400, "ไฟล์ KYC ว่าง");
        return false;
    }
    // A file of exactly 5 MiB passes; one byte more is refused.
    if (kyc->size() > kMaxKycBytes) {
        writeError(w, 400, "ไฟล์ KYC ต้องมีขนาดไม่เกิน 5 MB");
        return false;
    }
    // storeKycFile has already replied on failure, so only false is passed up.
    std::optional<std::string> url = storeKycFile(w, *kyc, userId, ext);
    if (!url) return false;
    app.IDCardImage = std::move(*url);
    return true;
}

// Answers a failed role lookup 404 and any role but "volunteer" 403 with the given message.
// Returns false after replying.
bool requireVolunteerRole(Response& w, std::int64_t userId, std::string_view otherRoleMessage) {
    // A failed role lookup answers 404 before the role is compared.
    RoleResult role = getUserRole(userId);
    if (!role.ok()) {
        writeError(w, 404, "ไม่พบข้อมูลผู้ใช้งาน");
        return false;
    }
    // Only the exact role "volunteer" passes. Each caller supplies its own 403 text.
    if (role.role != "volunteer") {
        writeError(w, 403, otherRoleMessage);
        return false;
    }
    return true;
}

// True when one of the columns is NULL.
bool anyNull(const sql::Row& row, std::initializer_list<std::size_t> columns) {
    // Checks only the listed column indexes; an empty list returns false.
    for (std::size_t i : columns)
        if (row.isNull(i)) return true;
    return false;
}

}  // namespace

void RegisterVolunteer(Response& w, const Request& r) {
    // Method, identity and role are checked before the body is read, so a KYC file is stored only
    // for a volunteer account.
    if (!allowMethod(w, r, {"POST"})) return;
    UserIdResult user = getUserIDFromRequest(r);
    if (!user.ok()) return writeError(w, 401, "ไม่พบ User ID");
    if (!requireVolunteerRole(w, user.id, "บัญชีผู้ใช้งานทั่วไปไม่สามารถสมัครเป็นอาสาสมัครได้ กรุณาสร้างบัญชีอาสาสมัครใหม่")) return;

    RegisterVolunteerRequest app;
    // A Content-Type starting with multipart/form-data goes to readApplicationForm. Any other body
    // is decoded as JSON, where id_card_image is taken as given.
    if (r.header("Content-Type").starts_with("multipart/form-data")) {
        if (!readApplicationForm(w, r, user.id, app)) return;
    } else if (!json::decodeInto(r.body.text(), app).empty()) {
        return writeError(w, 400, "ข้อมูลไม่ถูกต้อง");
    }
    // A value that is empty or only whitespace counts as missing. By this point the multipart path
    // has already set a URL, so this check mainly applies to JSON bodies.
    if (trimSpace(app.IDCardImage).empty()) return writeError(w, 400, kMissingKyc);

    sql::Result count = DB->execute(kCountVolunteerRecords, user.id);
    if (!count) return writeError(w, 500, "ตรวจสอบข้อมูลอาสาสมัครไม่สำเร็จ: " + count.error);
    // An empty count result is treated as no existing record.
    if (!count.empty() && count.rows[0].i64(0) > 0) return writeError(w, 409, kAlreadyApplied);

    // created_at comes from the service clock through nowUTC, not from the database.
    sql::Result ins = DB->execute(kInsertVolunteer, user.id, app.IDCardImage, app.WorkingArea, app.ExperienceYears,
                                  app.ExperienceDetail, app.CanEmergency, app.CanBodyRetrieval, app.AvailableDays,
                                  app.AvailableTime, nowUTC());
    // Applications of one account racing past the count meet the unique key on user_id:
    // the later one is refused like any account that already has a record.
    if (ins.errorCode == kDuplicateKey) return writeError(w, 409, kAlreadyApplied);
    // Any insert error other than the duplicate key answers 500.
    if (!ins) return writeError(w, 500, "ไม่สามารถสร้างข้อมูลอาสาสมัครได้: " + ins.error);
    // The insert succeeded, but an insertId of 0 means the new id could not be read, so the
    // handler answers 500.
    if (ins.insertId == 0) return writeError(w, 500, "สร้าง Volunteer สำเร็จแต่ไม่สามารถอ่าน ID ได้");

    // The reply repeats the defaults written by kInsertVolunteer; both status and
    // application_status say pending.
    writeJSON(w, json::Map{{"application_status", "pending"},
                           {"id_card_image", app.IDCardImage},
                           {"is_approved", false},
                           {"is_online", false},
                           {"message", "ส่งใบสมัครอาสาสมัครเรียบร้อยแล้ว"},
                           {"next_step", "admin_review"},
                           {"role", "volunteer"},
                           {"status", "pending"},
                           {"success", true},
                           {"user_id", user.id},
                           {"volunteer_id", ins.insertId}});
}

void GetVolunteerStatus(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    UserIdResult user = getUserIDFromRequest(r);
    if (!user.ok()) return writeError(w, 401, "Unauthorized");
    if (!requireVolunteerRole(w, user.id, "บัญชีนี้ไม่ใช่บัญชีอาสาสมัคร")) return;

    // The average rating reads volunteer_reviews, which exists only once created; without it
    // every applicant would be told that no application exists.
    createVolunteerReviewsTable();
    // A query error, no row, or a NULL tier, approval flag, status or online flag all give the
    // same 404 as having no application.
    sql::Result res = DB->execute(kSelectStatus, user.id);
    if (!res || res.empty() || anyNull(res.rows[0], {1, 2, 3, 5})) return writeError(w, 404, "ยังไม่ได้สมัครเป็นอาสาสมัคร");
    const sql::Row& v = res.rows[0];
    std::int64_t volunteerId = v.i64(0);

    // This count is keyed by volunteer_id, not user_id.
    sql::Result passed = DB->execute(kCountPassedCourses, volunteerId);
    if (!passed) return writeError(w, 500, "ไม่สามารถตรวจสอบผลการอบรมได้: " + passed.error);
    // An empty result counts as zero passed courses.
    std::int64_t passedCourses = passed.empty() ? 0 : passed.rows[0].i64(0);
    sql::Result total = DB->execute(kCountActiveCourses);
    if (!total) return writeError(w, 500, "ไม่สามารถตรวจสอบจำนวนหลักสูตรได้: " + total.error);
    std::int64_t totalCourses = total.empty() ? 0 : total.rows[0].i64(0);

    // The tier is recomputed on every call and written back before the reply. For example, 2
    // passes store 'operational' and report Silver even right after approval set 'basic'. The
    // reply uses this tier, not column 1.
    auto [tier, level] = getVolunteerLevel(passedCourses);
    if (sql::Result upd = DB->execute(kUpdateTier, tier, volunteerId); !upd)
        return writeError(w, 500, "ไม่สามารถอัปเดตระดับอาสาสมัครได้: " + upd.error);

    // Indexes follow the column order of kSelectStatus. rejection_reason is "" when it is NULL.
    writeJSON(w, json::Map{{"success", true},
                           {"volunteer", json::Map{{"application_status", v.str(3)},
                                                   {"avg_rating", v.f64(11)},
                                                   {"can_body_retrieval", v.boolean(9)},
                                                   {"can_emergency", v.boolean(8)},
                                                   {"experience_years", v.i64(7)},
                                                   {"full_name", v.str(12)},
                                                   {"is_approved", v.boolean(2)},
                                                   {"is_online", v.boolean(5)},
                                                   {"passed_courses", passedCourses},
                                                   {"profile_image", v.str(13)},
                                                   {"rejection_reason", v.str(4)},
                                                   {"tier_level", tier},
                                                   {"total_courses", totalCourses},
                                                   {"total_missions", v.i64(10)},
                                                   {"volunteer_id", volunteerId},
                                                   {"volunteer_level", level},
                                                   {"working_area", v.str(6)}}}});
}

void ToggleOnlineStatus(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    UserIdResult user = getUserIDFromRequest(r);
    if (!user.ok()) return writeError(w, 401, "Unauthorized");
    if (!requireVolunteerRole(w, user.id, "บัญชีนี้ไม่ใช่บัญชีอาสาสมัคร")) return;

    sql::Result res = DB->execute(kSelectAvailability, user.id);
    // A NULL in any of the three columns is treated like a missing record.
    if (!res || res.empty() || anyNull(res.rows[0], {0, 1, 2})) return writeError(w, 404, kNoVolunteerRecord);
    const sql::Row& v = res.rows[0];
    // Both the flag and the status text must say approved; a pending or rejected record gets 403.
    if (!v.boolean(1) || v.str(2) != "approved") return writeError(w, 403, "บัญชีอาสาสมัครยังไม่ได้รับการอนุมัติจาก Admin");

    // The new state is the inverse of the one read, so a stored false becomes true. The reply
    // reports this written value.
    bool online = !v.boolean(0);
    if (sql::Result upd = DB->execute(kUpdateOnline, online, user.id); !upd)
        return writeError(w, 500, "ไม่สามารถเปลี่ยนสถานะได้: " + upd.error);
    writeJSON(w, json::Map{{"is_online", online}, {"message", getOnlineStatusMessage(online)}, {"success", true}});
}

// Despite the name, every application is listed, including approved and rejected ones. Each entry
// carries its tier and status.
void GetPendingVolunteers(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    sql::Result res = DB->execute(kSelectApplications);
    if (!res) return writeError(w, 500, "ไม่สามารถดึงข้อมูลใบสมัครอาสาสมัครได้: " + res.error);

    json::Array list;
    list.reserve(res.rows.size());
    for (const sql::Row& row : res.rows) {
        // A single NULL created_at fails the whole list with 500 instead of skipping that row.
        if (row.isNull(16))
            return writeError(w, 500,
                              "อ่านข้อมูลใบสมัครไม่สำเร็จ: sql: Scan error on column index 16, name \"created_at\":"
                              " converting NULL is unsupported");
        list.emplace_back(json::Record{{"volunteer_id", row.i64(0)},
                                       {"user_id", row.i64(1)},
                                       {"username", row.str(2)},
                                       {"full_name", row.str(3)},
                                       {"email", row.str(4)},
                                       {"phone", row.str(5)},
                                       {"id_card_image", row.str(6)},
                                       {"working_area", row.str(7)},
                                       {"experience_years", row.i64(8)},
                                       {"experience_detail", row.str(9)},
                                       {"can_emergency", row.boolean(10)},
                                       {"can_body_retrieval", row.boolean(11)},
                                       {"available_days", row.str(12)},
                                       {"available_time", row.str(13)},
                                       {"tier_level", row.str(14)},
                                       {"application_status", row.str(15)},
                                       {"created_at", row.time(16)}});
    }
    // The count is the number of entries returned, which equals the number of rows read.
    auto count = static_cast<std::int64_t>(list.size());
    writeJSON(w, json::Map{{"count", count}, {"success", true}, {"volunteers", std::move(list)}});
}

void ApproveVolunteer(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    ApproveVolunteerRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeError(w, 400, "ข้อมูลไม่ถูกต้อง");
    // A missing volunteer_id decodes to 0 and is refused along with negative ids.
    if (req.VolunteerID < 1) return writeError(w, 400, "ไม่พบ Volunteer ID");

    sql::Result res = DB->execute(kSelectDecisionState, req.VolunteerID);
    // A NULL owner or status is treated as not found.
    if (!res || res.empty() || anyNull(res.rows[0], {0, 1})) return writeError(w, 404, kNoVolunteerRecord);
    // Re-approval is refused; both pending and rejected records can be approved.
    if (res.rows[0].str(1) == "approved") return writeError(w, 409, "อาสาสมัครรายนี้ได้รับการอนุมัติแล้ว");
    std::int64_t userId = res.rows[0].i64(0);

    // The reply reports the fixed values that kApprove writes, without rereading the row.
    if (sql::Result upd = DB->execute(kApprove, req.VolunteerID); !upd)
        return writeError(w, 500, "ไม่สามารถอนุมัติอาสาสมัครได้: " + upd.error);
    writeJSON(w, json::Map{{"application_status", "approved"},
                           {"is_approved", true},
                           {"message", "อนุมัติอาสาสมัครเรียบร้อยแล้ว"},
                           {"next_step", "training"},
                           {"success", true},
                           {"tier_level", "basic"},
                           {"user_id", userId},
                           {"volunteer_id", req.VolunteerID}});
}

void RejectVolunteer(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    RejectVolunteerRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeError(w, 400, "ข้อมูลไม่ถูกต้อง");
    if (req.VolunteerID < 1) return writeError(w, 400, "ไม่พบ Volunteer ID");
    // Takes the first non-empty value of reason, then rejection_reason, then a default text. A
    // reason of only spaces counts as non-empty.
    std::string reason = !req.Reason.empty()            ? req.Reason
                         : !req.RejectionReason.empty() ? req.RejectionReason
                                                        : "ไม่ผ่านการพิจารณาคุณสมบัติ";

    sql::Result res = DB->execute(kSelectOwner, req.VolunteerID);
    // No row or a NULL owner is treated as not found.
    if (!res || res.empty() || res.rows[0].isNull(0)) return writeError(w, 404, kNoVolunteerRecord);
    std::int64_t userId = res.rows[0].i64(0);

    // The same reason string is stored and echoed in the reply.
    if (sql::Result upd = DB->execute(kReject, reason, req.VolunteerID); !upd)
        return writeError(w, 500, "ไม่สามารถปฏิเสธใบสมัครได้: " + upd.error);
    writeJSON(w, json::Map{{"application_status", "rejected"},
                           {"is_approved", false},
                           {"message", "ปฏิเสธใบสมัครอาสาสมัครแล้ว"},
                           {"reason", reason},
                           {"success", true},
                           {"user_id", userId},
                           {"volunteer_id", req.VolunteerID}});
}

}  // namespace pawlert
