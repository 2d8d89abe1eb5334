// Body retrieval for approved volunteers: the open deceased reports with display
// defaults, taking one of them (one volunteer wins), and closing a taken report with a
// photo. Failures are plain text.
#include <fmt/format.h>

#include <array>
#include <ctime>
#include <optional>

#include "core/multipart.hpp"
#include "core/reply.hpp"
#include "core/uploads.hpp"
#include "handlers/body_retrieval.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/cases.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// approvedVolunteer reads these three columns by index. An empty working_area is returned as ''.
constexpr std::string_view kSelectVolunteer =
    "SELECT volunteer_id, COALESCE(working_area, ''), is_approved FROM volunteers WHERE user_id = ? LIMIT 1";
// Only pending, unassigned reports, newest first. openCase drops rows with a NULL in columns 0–7,
// but created_at may be NULL.
constexpr std::string_view kSelectOpenReports =
    "SELECT report_id, animal_type, location_lat, location_lng, location_address, image_url, notes, status,"
    " assigned_volunteer_id, created_at FROM deceased_reports"
    " WHERE status = 'pending' AND assigned_volunteer_id IS NULL ORDER BY created_at DESC";
// The guard is the whole decision: of volunteers racing for one report, only the first
// update matches it.
constexpr std::string_view kTakeReport =
    "UPDATE deceased_reports SET assigned_volunteer_id = ?, status = 'assigned', updated_at = NOW()"
    " WHERE report_id = ? AND status = 'pending' AND assigned_volunteer_id IS NULL";
// Finds the reporter to notify. When no row comes back, no notification is inserted.
constexpr std::string_view kSelectReporter = "SELECT user_id FROM deceased_reports WHERE report_id = ? LIMIT 1";
// Read before the photo is stored, so a report assigned elsewhere or not at all is refused without
// writing a file.
constexpr std::string_view kSelectAssignment =
    "SELECT assigned_volunteer_id, status FROM deceased_reports WHERE report_id = ? LIMIT 1";
// Guarded by the statuses a photo may close, so two completions racing past the status
// check cannot both complete the report.
constexpr std::string_view kCompleteReport =
    "UPDATE deceased_reports SET status = 'completed', updated_at = NOW()"
    " WHERE report_id = ? AND assigned_volunteer_id = ? AND status IN ('assigned', 'collected')";

// A relative path, resolved against the process's working directory. storeCompletionPhoto returns
// URLs under /uploads/body-retrieval/.
constexpr std::string_view kPhotoDir = "uploads/body-retrieval";
// Memory limit passed to parseMultipart for the completion form.
constexpr std::size_t kFormMemory = 20 * MiB;
// Used by both the status pre-check and the guarded update, so the client sees both refusals the
// same way.
constexpr std::string_view kCannotClose = "งานนี้ไม่สามารถปิดงานได้ในสถานะปัจจุบัน";

struct VolunteerRecord {
    std::int64_t volunteerId = 0;
    std::string workingArea;
};

// The acting user's approved volunteer record, or nothing after answering why not.
std::optional<VolunteerRecord> approvedVolunteer(Response& w, std::int64_t userId) {
    // Checks run in order: role lookup (404), role (403), volunteer row (404), approval flag
    // (403). Only is_approved decides approval; application_status is not read.
    RoleResult role = getUserRole(userId);
    if (!role.ok()) {
        writeError(w, 404, "ไม่พบข้อมูลผู้ใช้งาน");
        return std::nullopt;
    }
    if (role.role != "volunteer") {
        writeError(w, 403, "บัญชีนี้ไม่ใช่อาสาสมัคร");
        return std::nullopt;
    }
    sql::Result res = DB->execute(kSelectVolunteer, userId);
    if (!res || res.empty()) {
        writeError(w, 404, "ไม่พบข้อมูลอาสาสมัคร");
        return std::nullopt;
    }
    if (!res.rows[0].boolean(2)) {
        writeError(w, 403, "อาสาสมัครยังไม่ได้รับการอนุมัติ");
        return std::nullopt;
    }
    return VolunteerRecord{res.rows[0].i64(0), res.rows[0].str(1)};
}

// The acting user: the X-User-ID header, else the query user_id (not trimmed); 0 after
// answering a missing or invalid one.
std::int64_t listingUser(Response& w, const Request& r) {
    // The header takes precedence. The user_id query parameter is used only when the header yields
    // no valid id, and it must also pass verifyClaim.
    if (UserIdResult header = getUserIDFromRequest(r); header.ok()) return header.id;
    std::string text = r.query("user_id");
    if (text.empty()) {
        writeError(w, 401, "ไม่พบ User ID");
        return 0;
    }
    std::int64_t id = 0;
    if (!parseInt(text, id).empty() || !verifyClaim(r, id)) {
        writeError(w, 400, "User ID ไม่ถูกต้อง");
        return 0;
    }
    return id;
}

// A list entry with the display defaults, or nothing for a row with a NULL where a value
// is required.
std::optional<json::Map> openCase(const sql::Row& row) {
    // Columns 0–7 are required; a row with a NULL in any of them is left out of the list without
    // failing the request.
    for (std::size_t i = 0; i < 8; ++i)
        if (row.isNull(i)) return std::nullopt;
    std::int64_t id = row.i64(0);
    std::string animal = row.str(1), notes = row.str(6);
    // An empty animal_type or notes gets a default display text. assigned_volunteer_id is always
    // null here, written unconditionally.
    return json::Map{{"animal_type", animal.empty() ? "ไม่ระบุประเภทสัตว์" : animal},
                     {"assigned_volunteer_id", json::null},
                     {"case_code", deceasedCaseCode(id)},
                     {"created_at", row.optTime(9)},
                     {"image_url", row.str(5)},
                     {"location_address", row.str(4)},
                     {"location_lat", row.f64(2)},
                     {"location_lng", row.f64(3)},
                     {"notes", notes.empty() ? "ไม่มีรายละเอียดเพิ่มเติม" : notes},
                     {"report_id", id},
                     {"status", row.str(7)}};
}

// case_id is a second key for the report. AcceptVolunteerBodyRetrieval uses it only when report_id
// is 0 or absent.
struct AcceptBodyRetrievalRequest {
    static constexpr std::string_view jsonName = "AcceptBodyRetrievalRequest";
    std::int64_t userId = 0;
    std::int64_t reportId = 0;
    std::int64_t caseId = 0;
    json::Fields jsonFields() { return {{"user_id", &userId}, {"report_id", &reportId}, {"case_id", &caseId}}; }
};

// A form value that is a decimal integer of at least 1 (not trimmed), or 0.
std::int64_t positiveId(std::string_view text) {
    // "12" gives 12. "0", "-3" and "abc" all give 0, which callers treat as invalid.
    std::int64_t id = 0;
    return parseInt(text, id).empty() && id >= 1 ? id : 0;
}

// The extension kept from the client's file name: .jpg, .jpeg, .png or .webp in any letter
// case, as sent; anything else becomes .jpg.
std::string photoExtension(std::string_view filename) {
    // iequals accepts any letter case, and the match is kept as sent, so "X.JPG" keeps ".JPG".
    // Slashes are not stripped, so "a.b/c" gives ".jpg".
    constexpr std::array<std::string_view, 4> kAllowed = {".jpg", ".jpeg", ".png", ".webp"};
    std::size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) return ".jpg";
    std::string_view ext = filename.substr(dot);
    for (std::string_view allowed : kAllowed)
        if (iequals(ext, allowed)) return std::string(ext);
    return ".jpg";
}

// Stores the completion photo as uploads/body-retrieval/body_retrieval_<report>_<unix
// seconds><ext>. A second photo of the same report within the same second is named
// ..._2<ext>, ..._3<ext> and so on, created exclusively, so no photo replaces another.
// Returns the URL path, or nothing after answering 500.
std::optional<std::string> storeCompletionPhoto(Response& w, const FilePart& photo, std::int64_t reportId) {
    std::string dir(kPhotoDir);
    if (!ensureDir(dir).empty()) {
        writeError(w, 500, "สร้างโฟลเดอร์อัปโหลดไม่สำเร็จ");
        return std::nullopt;
    }
    // Seconds since the epoch are cast to long long for formatting.
    std::string base = fmt::format("body_retrieval_{}_{}", reportId, static_cast<long long>(std::time(nullptr)));
    std::string ext = photoExtension(photo.filename);
    std::string name = base + ext;
    OutputFile out;
    // createExclusive reports whether the name already existed. An existing name moves to the next
    // suffix, starting at 2; any other failure answers 500. For example, if
    // body_retrieval_7_<secs>.png exists, the next name is body_retrieval_7_<secs>_2.png.
    for (int n = 2;; ++n) {
        bool existed = false;
        if (out.createExclusive(dir + "/" + name, existed).empty()) break;
        if (!existed) {
            writeError(w, 500, "สร้างไฟล์รูปไม่สำเร็จ");
            return std::nullopt;
        }
        name = fmt::format("{}_{}{}", base, n, ext);
    }
    // Copy and close both run before either result is checked, so the descriptor is closed even
    // when the copy fails.
    std::string copyErr = photo.copyTo(out.fd());
    std::string closeErr = out.close();
    if (!copyErr.empty() || !closeErr.empty()) {
        writeError(w, 500, "บันทึกรูปภาพไม่สำเร็จ");
        return std::nullopt;
    }
    return "/uploads/body-retrieval/" + name;
}

}  // namespace

// Listing requires a known user and an approved volunteer. The reports are not filtered by
// working_area, which is only echoed in the reply.
void GetVolunteerBodyRetrieval(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    std::int64_t userId = listingUser(w, r);
    if (userId == 0) return;
    std::optional<VolunteerRecord> volunteer = approvedVolunteer(w, userId);
    if (!volunteer) return;

    sql::Result res = DB->execute(kSelectOpenReports);
    if (!res) return writeError(w, 500, "ไม่สามารถโหลดรายการงานได้: " + res.error);
    json::Array cases;
    for (const sql::Row& row : res.rows)
        if (auto c = openCase(row)) cases.emplace_back(std::move(*c));

    std::size_t count = cases.size();
    writeJSON(w, json::Map{{"cases", std::move(cases)},
                           {"count", count},
                           {"success", true},
                           {"user_id", userId},
                           {"working_area", volunteer->workingArea}});
}

void AcceptVolunteerBodyRetrieval(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    AcceptBodyRetrievalRequest req;
    if (!json::decodeInto(r.body.text(), req).empty()) return writeError(w, 400, "ข้อมูล JSON ไม่ถูกต้อง");
    // report_id wins; case_id is used only when report_id is 0.
    std::int64_t reportId = req.reportId != 0 ? req.reportId : req.caseId;
    // verifyClaim ties the body's user_id to the request. All these failures share one 400.
    if (req.userId < 1 || reportId < 1 || !verifyClaim(r, req.userId))
        return writeError(w, 400, "ข้อมูล user_id หรือ report_id ไม่ถูกต้อง");
    std::optional<VolunteerRecord> volunteer = approvedVolunteer(w, req.userId);
    if (!volunteer) return;

    createNotificationsTable(*DB);  // uses its own connection, so before the transaction
    // Taking the report, the timeline step and the notification run in one transaction. The commit
    // is attempted only after the take and the timeline step succeed.
    sql::Tx tx = DB->begin();
    if (!tx.ok()) return writeError(w, 500, "เริ่ม Transaction ไม่ได้");
    sql::Result taken = tx.execute(kTakeReport, volunteer->volunteerId, reportId);
    if (!taken) return writeError(w, 500, "ไม่สามารถรับงานได้: " + taken.error);
    // Zero rows affected means the report was taken first, is not pending, or does not exist. All
    // of these answer 409.
    if (taken.affected == 0) return writeError(w, 409, "งานนี้ถูกรับไปแล้ว หรือไม่อยู่ในสถานะรอรับงาน");
    // Only addError is checked here; completion also checks closeError.
    if (TimelineStep step = advanceTimeline(tx, "deceased", reportId, kAcceptedStep); !step.addError.empty())
        return writeError(w, 500, "บันทึก tracking ไม่สำเร็จ: " + step.addError);
    // A failed or empty reporter lookup skips the notification without failing the request. The
    // result of insertNotification is not checked.
    if (sql::Result reporter = tx.execute(kSelectReporter, reportId); reporter && !reporter.empty()) {
        std::string message = "เคส " + deceasedCaseCode(reportId) + " มีอาสาสมัครรับงานแล้ว สามารถติดตามสถานะได้";
        insertNotification(tx, {.userId = reporter.rows[0].i64(0),
                                .title = "✅ มีอาสาสมัครรับงานแล้ว",
                                .message = message,
                                .referenceId = reportId});
    }
    // A failed commit answers 500 after the report appeared taken within the transaction.
    if (!tx.commit().empty()) return writeError(w, 500, "commit ไม่สำเร็จ");

    writeJSON(w, json::Map{{"message", "รับงานเรียบร้อยแล้ว"},
                           {"report_id", reportId},
                           {"status", "accepted"},
                           {"success", true},
                           {"user_id", req.userId},
                           {"volunteer_id", volunteer->volunteerId}});
}

void CompleteVolunteerBodyRetrieval(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    MultipartForm form;
    // The whole form is parsed before user_id is known, because the id is one of its values.
    if (std::string err = parseMultipart(r, kFormMemory, form); !err.empty())
        return writeError(w, 400, "ข้อมูล multipart ไม่ถูกต้อง: " + err);
    std::int64_t userId = positiveId(formValue(r, form, "user_id"));
    if (userId == 0 || !verifyClaim(r, userId)) return writeError(w, 400, "user_id ไม่ถูกต้อง");
    std::int64_t reportId = positiveId(formValue(r, form, "report_id"));
    if (reportId == 0) return writeError(w, 400, "report_id ไม่ถูกต้อง");
    // note is only echoed in the reply; no statement here stores it.
    std::string note = formValue(r, form, "note");
    std::optional<VolunteerRecord> volunteer = approvedVolunteer(w, userId);
    if (!volunteer) return;
    const FilePart* photo = form.file("completion_image");
    if (photo == nullptr) return writeError(w, 400, "กรุณาแนบรูปภาพหลังปฏิบัติงาน");

    // A NULL status answers 404. A NULL assignee yields an empty optional, which never equals the
    // volunteer id, so it answers 403.
    sql::Result report = DB->execute(kSelectAssignment, reportId);
    if (!report || report.empty() || report.rows[0].isNull(1)) return writeError(w, 404, "ไม่พบงาน");
    std::optional<std::int64_t> assigned = report.rows[0].optI64(0);
    if (assigned != volunteer->volunteerId) return writeError(w, 403, "อาสาสมัครคนนี้ไม่ได้รับงานนี้");
    // The pre-check allows the same two statuses as kCompleteReport's guard.
    if (std::string status = report.rows[0].str(1); status != "assigned" && status != "collected")
        return writeError(w, 409, kCannotClose);

    // The photo is stored before the transaction begins.
    std::optional<std::string> imageUrl = storeCompletionPhoto(w, *photo, reportId);
    if (!imageUrl) return;

    createNotificationsTable(*DB);  // uses its own connection, so before the transaction
    sql::Tx tx = DB->begin();
    if (!tx.ok()) return writeError(w, 500, "เริ่ม Transaction ไม่ได้");
    sql::Result completed = tx.execute(kCompleteReport, reportId, volunteer->volunteerId);
    if (!completed) return writeError(w, 500, "อัปเดตสถานะงานไม่สำเร็จ: " + completed.error);
    // Zero rows affected means the report changed after the check above, for example because
    // another completion finished first.
    if (completed.affected == 0) return writeError(w, 409, kCannotClose);
    TimelineStep step = advanceTimeline(tx, "deceased", reportId, kCompletedStep);
    // The old tracking step must close and the new one be added; each failure reports its own 500.
    if (!step.closeError.empty()) return writeError(w, 500, "ปิด tracking เก่าไม่สำเร็จ: " + step.closeError);
    if (!step.addError.empty()) return writeError(w, 500, "บันทึก tracking ใหม่ไม่สำเร็จ: " + step.addError);
    if (sql::Result reporter = tx.execute(kSelectReporter, reportId); reporter && !reporter.empty()) {
        std::string message = "เคส " + deceasedCaseCode(reportId) + " ดำเนินการเสร็จสิ้นแล้ว สามารถตรวจสอบรายละเอียดได้";
        insertNotification(tx, {.userId = reporter.rows[0].i64(0),
                                .title = "🎉 งานจัดการซากสัตว์เสร็จสิ้น",
                                .message = message,
                                .referenceId = reportId});
    }
    if (!tx.commit().empty()) return writeError(w, 500, "commit ไม่สำเร็จ");

    // image_url is the stored photo's URL path, and note is the raw form value.
    writeJSON(w, json::Map{{"image_url", *imageUrl},
                           {"message", "ส่งงานเรียบร้อยแล้ว"},
                           {"note", note},
                           {"report_id", reportId},
                           {"status", "completed"},
                           {"success", true},
                           {"user_id", userId},
                           {"volunteer_id", volunteer->volunteerId}});
}

}  // namespace pawlert
