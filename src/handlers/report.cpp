// Intake of emergency and deceased-animal reports: the photo, the report row, the first
// timeline entry and a notification for every approved volunteer.
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <optional>

#include "core/log.hpp"
#include "core/multipart.hpp"
#include "core/reply.hpp"
#include "core/uploads.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "store/cases.hpp"
#include "store/identity.hpp"

namespace pawlert {
namespace {

// Daily case numbers come from one counter row per day, advanced atomically, so reports
// filed at the same moment never share a number. A day's row starts after the reports the
// database already holds for its current date.
constexpr std::string_view kNextCaseNumber =
    "UPDATE case_code_counters SET last_number = LAST_INSERT_ID(last_number + 1) WHERE code_date = ?";
constexpr std::string_view kStartCaseNumbers =
    "INSERT INTO case_code_counters (code_date, last_number)"
    " SELECT ?, LAST_INSERT_ID(COUNT(*) + 1) FROM emergency_reports"
    " WHERE created_at >= CURDATE() AND created_at < CURDATE() + INTERVAL 1 DAY"
    " ON DUPLICATE KEY UPDATE last_number = LAST_INSERT_ID(last_number + 1)";
constexpr std::string_view kInsertEmergency =
    "INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, injury_description,"
    " severity_level, location_lat, location_lng, location_address, province, image_url, is_anonymous, status)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')";
constexpr std::string_view kInsertDeceased =
    "INSERT INTO deceased_reports (user_id, animal_type, location_lat, location_lng, location_address,"
    " image_url, notes, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending')";
constexpr std::string_view kNotifyVolunteersOfEmergency =
    "INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at)"
    " SELECT user_id, ?, ?, FALSE, 'system', ?, NOW() FROM volunteers WHERE is_approved = 1";
// The display code "BR-" + the id zero-padded to at least four digits (LPAD alone would cut longer ids).
constexpr std::string_view kNotifyVolunteersOfDeceased =
    "INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at)"
    " SELECT v.user_id, ?, CONCAT(?, 'BR-', IF(report.id < 1000, LPAD(report.id, 4, '0'), report.id), ?),"
    " FALSE, 'system', report.id, NOW()"
    " FROM volunteers v CROSS JOIN (SELECT ? AS id) AS report WHERE v.is_approved = 1";
constexpr std::string_view kCountReportNotifications =
    "SELECT COUNT(*) FROM notifications WHERE reference_id = ? AND notification_type = 'system'";

constexpr std::string_view kRule40 = "========================================";
constexpr std::size_t kFormMemory = 5 * MiB;
constexpr unsigned kDuplicateKey = 1062;
// A clash on the unique case code (with a code written before the counter existed) moves
// on to the next number, this many times at most.
constexpr int kCaseCodeAttempts = 50;

// A form value (query first, then the form) without surrounding white space.
std::string field(const Request& r, const MultipartForm& form, std::string_view key) {
    return std::string(trimSpace(formValue(r, form, key)));
}

// A decimal or exponent number, "inf" or "nan"; the whole text must be the number.
bool parseDouble(std::string_view text, double& out) {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::general);
    return ec == std::errc() && ptr == end;
}

// A claimed acting user that passes the token check, or 0.
std::int64_t verifiedUser(const Request& r, std::string_view text) {
    std::int64_t id = 0;
    if (!parseInt(text, id).empty() || id < 1 || !verifyClaim(r, id)) return 0;
    return id;
}

// The severity words clients send, in English and Thai, mapped to the four stored levels.
std::string_view normalizeEmergencySeverity(std::string_view text) {
    struct Word {
        std::string_view word, level;
    };
    static constexpr Word kWords[] = {
        {"low", "low"},           {"normal", "low"},         {"ต่ำ", "low"},
        {"ปกติ", "low"},           {"เล็กน้อย", "low"},         {"medium", "medium"},
        {"moderate", "medium"},   {"ปานกลาง", "medium"},     {"high", "high"},
        {"severe", "high"},       {"urgent", "high"},        {"สูง", "high"},
        {"ด่วน", "high"},          {"รุนแรง", "high"},         {"เร่งด่วน", "high"},
        {"critical", "critical"}, {"emergency", "critical"}, {"วิกฤต", "critical"},
        {"ด่วนมาก", "critical"},   {"เร่งด่วนมาก", "critical"},
    };
    std::string key = trimLower(text);
    for (const Word& w : kWords)
        if (w.word == key) return w.level;
    return "medium";
}

// An emergency case code: "SOS-", the service's local date, "-", the daily number in at
// least four digits.
struct CaseCode {
    std::string date;  // YYYYMMDD
    std::int64_t number = 0;
    std::string text() const { return fmt::format("SOS-{}-{:04d}", date, number); }
};

// The next code of today: the count of today's reports (by the database's date) + 1 for
// the first report of the day, then one more for each report after it.
CaseCode generateCaseCode() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    CaseCode code{fmt::format("{:04d}{:02d}{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday), 1};
    sql::Result next = DB->execute(kNextCaseNumber, code.date);
    if (!next || next.affected == 0) {  // the day's first report, or the counters table is new
        next = DB->execute(kStartCaseNumbers, code.date);
    }
    if (!next)
        log::out("⚠️ generateCaseCode ERROR: " + next.error);
    else
        code.number = static_cast<std::int64_t>(next.insertId);
    return code;
}

// Stores a report photo as uploads/<prefix>_<user>_<unix seconds>.jpg. A later photo of
// the same user within the same second is named ..._2.jpg, ..._3.jpg and so on, created
// exclusively, so no report's photo is ever replaced. Returns the URL path, or nothing
// after answering 500.
std::optional<std::string> storePhoto(Response& w, const FilePart& photo, std::string_view prefix,
                                      std::int64_t userId) {
    std::string dir(kUploadsDir);
    if (std::string err = ensureDir(dir); !err.empty()) {
        writeError(w, 500, "Failed to create upload directory: " + err);
        return std::nullopt;
    }
    std::string base = fmt::format("{}_{}_{}", prefix, userId, static_cast<long long>(std::time(nullptr)));
    std::string name = base + ".jpg";
    OutputFile out;
    for (int n = 2;; ++n) {
        bool existed = false;
        std::string err = out.createExclusive(dir + "/" + name, existed);
        if (err.empty()) break;
        if (!existed) {
            writeError(w, 500, "Failed to save file: " + err);
            return std::nullopt;
        }
        name = fmt::format("{}_{}.jpg", base, n);
    }
    std::string copyErr = photo.copyTo(out.fd());
    std::string closeErr = out.close();
    if (!copyErr.empty()) {
        writeError(w, 500, "Failed to copy file: " + copyErr);
        return std::nullopt;
    }
    if (!closeErr.empty()) {
        writeError(w, 500, "Failed to close image file: " + closeErr);
        return std::nullopt;
    }
    return "/uploads/" + name;
}

// The number of "system" notifications that refer to a report id, or 0 after printing the error.
std::int64_t countReportNotifications(std::int64_t reportId, std::string_view errorLabel) {
    sql::Result count = DB->execute(kCountReportNotifications, reportId);
    if (!count) {
        log::out(std::string(errorLabel) + " " + count.error);
        return 0;
    }
    return count.empty() ? 0 : count.rows[0].i64(0);
}

}  // namespace

void SubmitEmergencyReport(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    MultipartForm form;
    if (std::string err = parseMultipart(r, kFormMemory, form); !err.empty())
        return writeError(w, 400, "Failed to parse form: " + err);

    std::string userText = field(r, form, "user_id"), animalType = field(r, form, "animal_type"),
                injuryType = field(r, form, "injury_type"), description = field(r, form, "injury_description"),
                latText = field(r, form, "location_lat"), lngText = field(r, form, "location_lng"),
                address = field(r, form, "location_address"), province = field(r, form, "province"),
                anonymousText = field(r, form, "is_anonymous");
    std::string severity(normalizeEmergencySeverity(formValue(r, form, "severity_level")));
    log::out({"RECEIVED severity_level = " + severity, kRule40, "🚨 EMERGENCY REPORT", "user_id = " + userText,
              "animal_type = " + animalType, "injury_type = " + injuryType, "injury_description = " + description,
              "severity_level = " + severity, "location_lat = " + latText, "location_lng = " + lngText,
              "location_address = " + address, "province = " + province, "is_anonymous = " + anonymousText, kRule40});

    const std::pair<std::string_view, std::string_view> required[] = {{"user_id", userText},
                                                                      {"animal_type", animalType},
                                                                      {"injury_type", injuryType},
                                                                      {"location_lat", latText},
                                                                      {"location_lng", lngText}};
    for (auto [key, value] : required)
        if (value.empty()) return writeError(w, 400, "Missing required field: " + std::string(key));
    std::int64_t userId = verifiedUser(r, userText);
    if (userId == 0) return writeError(w, 400, "Invalid user_id");
    double lat = 0, lng = 0;
    if (!parseDouble(latText, lat)) return writeError(w, 400, "Invalid location_lat");
    if (!parseDouble(lngText, lng)) return writeError(w, 400, "Invalid location_lng");
    if (!(lat >= -90 && lat <= 90)) return writeError(w, 400, "Invalid latitude");
    if (!(lng >= -180 && lng <= 180)) return writeError(w, 400, "Invalid longitude");
    bool anonymous = iequals(anonymousText, "true") || anonymousText == "1";

    std::string imageUrl;
    if (const FilePart* photo = form.file("image")) {
        log::out("📸 พบรูป: " + photo->filename);
        std::optional<std::string> url = storePhoto(w, *photo, "report", userId);
        if (!url) return;
        imageUrl = *url;
        log::out("✅ รูปถูกบันทึก: " + imageUrl);
    }

    CaseCode code = generateCaseCode();
    sql::Result ins;
    // A number can still be taken by a code written before the counter existed: draw the next.
    for (int attempt = 1;; ++attempt, code = generateCaseCode()) {
        ins = DB->execute(kInsertEmergency, userId, code.text(), animalType, injuryType, description, severity, lat,
                          lng, address, province, imageUrl, anonymous);
        if (ins || ins.errorCode != kDuplicateKey || attempt == kCaseCodeAttempts) break;
    }
    if (!ins) {
        log::out("❌ INSERT emergency_reports ERROR: " + ins.error);
        return writeError(w, 500, "Failed to save report: " + ins.error);
    }
    if (ins.insertId == 0) return writeError(w, 500, "Failed to get report ID: no insert id");
    auto reportId = static_cast<std::int64_t>(ins.insertId);
    std::string caseCode = code.text();

    createTrackingTable(*DB);
    if (std::string err = openTimeline(*DB, "emergency", reportId); !err.empty())
        log::out("⚠️ CREATE TRACKING ERROR: " + err);

    createNotificationsTable(*DB);
    std::string message = "มีเหตุฉุกเฉินใหม่ " + caseCode + " รอรับงาน กรุณาตรวจสอบรายละเอียด";
    if (sql::Result notify = DB->execute(kNotifyVolunteersOfEmergency, "🚨 มีเหตุฉุกเฉินใหม่", message, reportId); !notify)
        log::out("❌ CREATE EMERGENCY NOTIFICATION ERROR: " + notify.error);
    else
        log::out("✅ สร้าง Notification เหตุฉุกเฉินให้อาสาสมัครแล้ว");
    std::int64_t notified = countReportNotifications(reportId, "⚠️ COUNT EMERGENCY NOTIFICATION ERROR:");

    writeJSON(w, json::Map{{"case_code", caseCode},
                           {"image_url", imageUrl},
                           {"is_anonymous", anonymous},
                           {"message", "✅ แจ้งเหตุสำเร็จ!"},
                           {"notification_created", notified},
                           {"report_id", reportId},
                           {"status", "pending"},
                           {"success", true}});
}

void SubmitDeceasedReport(Response& w, const Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    MultipartForm form;
    if (std::string err = parseMultipart(r, kFormMemory, form); !err.empty())
        return writeError(w, 400, "Failed to parse form: " + err);

    std::string userText = field(r, form, "user_id"), animalType = field(r, form, "animal_type"),
                latText = field(r, form, "location_lat"), lngText = field(r, form, "location_lng"),
                address = field(r, form, "location_address"), notes = field(r, form, "notes");
    log::out({kRule40, "📋 DECEASED REPORT", "user_id = " + userText, "animal_type = " + animalType,
              "location_lat = " + latText, "location_lng = " + lngText, "location_address = " + address,
              "notes = " + notes, kRule40});

    if (userText.empty()) return writeError(w, 400, "Missing required field: user_id");
    if (animalType.empty()) return writeError(w, 400, "Missing required field: animal_type");
    std::int64_t userId = verifiedUser(r, userText);
    if (userId == 0) return writeError(w, 400, "Invalid user_id");
    // An empty position is stored as NULL; there is no range check.
    std::optional<double> lat, lng;
    if (!latText.empty() && !parseDouble(latText, lat.emplace())) return writeError(w, 400, "Invalid location_lat");
    if (!lngText.empty() && !parseDouble(lngText, lng.emplace())) return writeError(w, 400, "Invalid location_lng");

    std::string imageUrl;
    if (const FilePart* photo = form.file("image")) {
        std::optional<std::string> url = storePhoto(w, *photo, "deceased", userId);
        if (!url) return;
        imageUrl = *url;
        log::out("✅ รูปซากสัตว์ถูกบันทึก: " + imageUrl);
    }

    sql::Result ins = DB->execute(kInsertDeceased, userId, animalType, lat, lng, address, imageUrl, notes);
    if (!ins) {
        log::out("❌ INSERT deceased_reports ERROR: " + ins.error);
        return writeError(w, 500, "Failed to save report: " + ins.error);
    }
    if (ins.insertId == 0) return writeError(w, 500, "Failed to get report ID: no insert id");
    auto reportId = static_cast<std::int64_t>(ins.insertId);

    createTrackingTable(*DB);
    if (std::string err = openTimeline(*DB, "deceased", reportId); !err.empty())
        log::out("⚠️ CREATE DECEASED TRACKING ERROR: " + err);

    createNotificationsTable(*DB);
    if (sql::Result notify = DB->execute(kNotifyVolunteersOfDeceased, "📋 มีงานจัดการซากสัตว์ใหม่", "มีงานจัดการซากสัตว์ใหม่ ",
                                         " รอรับงาน", reportId);
        !notify)
        log::out("❌ CREATE DECEASED NOTIFICATION ERROR: " + notify.error);
    else
        log::out("✅ สร้าง Notification งานจัดการซากสัตว์แล้ว");
    std::int64_t notified = countReportNotifications(reportId, "⚠️ COUNT DECEASED NOTIFICATION ERROR:");

    writeJSON(w, json::Map{{"image_url", imageUrl},
                           {"message", "✅ แจ้งซากสัตว์สำเร็จ!"},
                           {"notification_created", notified},
                           {"report_id", reportId},
                           {"status", "pending"},
                           {"success", true}});
}

}  // namespace pawlert
