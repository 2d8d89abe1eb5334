// Intake of emergency and deceased-animal reports: the photo, the report row, the first
// timeline entry and a notification for every approved volunteer.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>

#include "core/log.hpp"
#include "core/multipart.hpp"
#include "core/text.hpp"
#include "handlers/cases/cases.hpp"
#include "routes/route.hpp"
#include "store/cases.hpp"
#include "store/codes.hpp"
#include "store/photos.hpp"
#include "store/rows_cases.hpp"
#include "store/severity.hpp"

namespace pawlert {
namespace {

// Each emergency report starts as 'pending'. The eleven placeholders bind, in order, the values
// passed to the execute call in SubmitEmergencyReport, and is_anonymous takes the bool worked out
// from the form.
constexpr std::string_view kInsertEmergency =
    "INSERT INTO emergency_reports (user_id, animal_type, injury_type, injury_description,"
    " severity_level, location_lat, location_lng, location_address, province, image_url, is_anonymous, status)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')";
// Seven placeholders, with status fixed to 'pending'. The position binds the std::optional<double>
// values built by SubmitDeceasedReport.
constexpr std::string_view kInsertDeceased =
    "INSERT INTO deceased_reports (user_id, animal_type, location_lat, location_lng, location_address,"
    " image_url, notes, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending')";
// One statement writes one row per volunteer with is_approved = 1, so how many rows it makes
// depends on the volunteers table at that moment. The placeholders are the title, the message and
// the report id, which is stored as reference_id.
constexpr std::string_view kNotifyApprovedVolunteers =
    "INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at)"
    " SELECT user_id, ?, ?, FALSE, 'system', ?, NOW() FROM volunteers WHERE is_approved = 1";
// This reads a count after the insert rather than taking the insert's affected rows. Any earlier
// 'system' notification under the same reference_id is counted as well.
constexpr std::string_view kCountReportNotifications =
    "SELECT COUNT(*) AS notified FROM notifications WHERE reference_id = ? AND notification_type = 'system'";

// Frames the logged block of each intake request.
constexpr std::string_view kRule40 = "========================================";
// The memory bound handed to parseMultipart by both intake handlers.
constexpr std::size_t kFormMemory = 5 * MiB;

// A form value (query first, then the form) without surrounding white space.
std::string field(const Request& r, const MultipartForm& form, std::string_view key) {
    // A value sent only as blanks becomes "", so the required-field checks treat it as missing.
    return std::string(trimSpace(formValue(r, form, key)));
}

// A decimal or exponent number, "inf" or "nan"; the whole text must be the number.
bool parseDouble(std::string_view text, double& out) {
    // from_chars takes no leading '+', so one is dropped only when a digit or letter follows:
    // "+12.5" reads as 12.5. "+" alone, "++1" and "+-1" keep it and fail.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    const char* end = text.data() + text.size();
    // The general format takes both fixed and exponent forms, so "1e2" gives 100. It takes no
    // leading blanks and no hex.
    auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::general);
    // The whole text must be used: "12abc" stops after 12 with ptr short of end and is rejected. A
    // value outside the double range gives an error code and is rejected too.
    return ec == std::errc() && ptr == end;
}

// A report photo: uploads/<prefix>_<user>_<unix seconds>.jpg, never replacing another photo.
store::PhotoName photoName(std::string_view prefix, std::int64_t userId) {
    // The base joins prefix, user id and the current seconds, so prefix "report" and user 42 give
    // "report_42_<seconds>". An empty subdir places it directly under the upload directory.
    return {.subdir = "",
            .base = fmt::format("{}_{}_{}", prefix, userId, static_cast<long long>(std::time(nullptr))),
            .ext = ".jpg"};
}

// The intake answer for a photo that could not be stored.
void failPhoto(Context& ctx, const store::PhotoResult& stored) {
    // Each failed step gets its own message, except Read and Copy, which share one.
    switch (stored.failed) {
        case store::PhotoStep::Directory:
            return ctx.fail(500, "Failed to create upload directory: " + stored.error);
        case store::PhotoStep::Create:
            return ctx.fail(500, "Failed to save file: " + stored.error);
        case store::PhotoStep::Read:
        case store::PhotoStep::Copy:
            return ctx.fail(500, "Failed to copy file: " + stored.error);
        // Close and None both leave the switch and get the close message below. Both intake
        // handlers call this only when stored.ok() is false.
        case store::PhotoStep::Close:
        case store::PhotoStep::None:
            break;
    }
    ctx.fail(500, "Failed to close image file: " + stored.error);
}

// Notifies every approved volunteer of a new report, printing the outcome, and returns the
// number of "system" notifications that refer to the report's id (of either kind), or 0
// after printing the error of the count.
struct Announcement {
    std::string_view title;
    // Owned, because both handlers build it by joining a case code into the text. The other
    // members are views of string literals.
    std::string message;
    std::string_view failedLabel, doneLine, countFailedLabel;
};
// A failed insert is only logged, never returned: the count still runs, and the report is saved
// either way.
core::Task<std::int64_t> announceToVolunteers(store::Store& store, std::int64_t reportId, const Announcement& a) {
    sql::Result notify = co_await store.execute(kNotifyApprovedVolunteers, a.title, a.message, reportId);
    if (!notify)
        log::out(std::string(a.failedLabel) + " " + notify.error);
    else
        log::out(a.doneLine);
    // A count that succeeds but returns no row yields 0.
    store::One<store::NotifiedCountRow> count =
        co_await store.selectOne<store::NotifiedCountRow>(kCountReportNotifications, reportId);
    if (!count.ok()) {
        log::out(std::string(a.countFailedLabel) + " " + count.error);
        co_return 0;
    }
    co_return count.row ? count.row->notified : 0;
}

}  // namespace

core::Task<void> SubmitEmergencyReport(Context& ctx) {
    MultipartForm form;
    if (std::string err = parseMultipart(ctx.req, kFormMemory, form); !err.empty())
        co_return ctx.fail(400, "Failed to parse form: " + err);

    const Request& r = ctx.req;
    std::string userText = field(r, form, "user_id"), animalType = field(r, form, "animal_type"),
                injuryType = field(r, form, "injury_type"), description = field(r, form, "injury_description"),
                latText = field(r, form, "location_lat"), lngText = field(r, form, "location_lng"),
                address = field(r, form, "location_address"), province = field(r, form, "province"),
                anonymousText = field(r, form, "is_anonymous");
    // This is the only field normalised from the raw value rather than through field(), so it is
    // not trimmed here.
    std::string severity = store::normalizeEmergencySeverity(formValue(r, form, "severity_level"));
    // Logged before any check, so requests that are rejected still leave their raw fields in the
    // log.
    log::out({"RECEIVED severity_level = " + severity, kRule40, "🚨 EMERGENCY REPORT", "user_id = " + userText,
              "animal_type = " + animalType, "injury_type = " + injuryType, "injury_description = " + description,
              "severity_level = " + severity, "location_lat = " + latText, "location_lng = " + lngText,
              "location_address = " + address, "province = " + province, "is_anonymous = " + anonymousText, kRule40});

    // Description, address, province and is_anonymous are optional. The fields are checked in this
    // order, so the first one missing is the one reported.
    const std::pair<std::string_view, std::string_view> required[] = {{"user_id", userText},
                                                                      {"animal_type", animalType},
                                                                      {"injury_type", injuryType},
                                                                      {"location_lat", latText},
                                                                      {"location_lng", lngText}};
    for (auto [key, value] : required)
        if (value.empty()) co_return ctx.fail(400, "Missing required field: " + std::string(key));
    // A false result from identify ends the handler here without sending a reply of its own. On
    // success ctx.userId holds the acting user.
    if (const bool holds = !co_await ctx.identify(userText); holds) co_return;
    std::int64_t userId = ctx.userId;
    double lat = 0, lng = 0;
    // parseDouble accepts "inf" and "nan". The range tests below reject them, because NaN fails
    // both comparisons, so "nan" ends in "Invalid latitude".
    if (!parseDouble(latText, lat)) co_return ctx.fail(400, "Invalid location_lat");
    if (!parseDouble(lngText, lng)) co_return ctx.fail(400, "Invalid location_lng");
    if (!(lat >= -90 && lat <= 90)) co_return ctx.fail(400, "Invalid latitude");
    if (!(lng >= -180 && lng <= 180)) co_return ctx.fail(400, "Invalid longitude");
    // Any case of "true" counts, as does "1". "yes" or "on" mean not anonymous.
    bool anonymous = iequals(anonymousText, "true") || anonymousText == "1";

    // A photo that cannot be read is left out; one that cannot be written fails the report.
    std::optional<store::StoredPhoto> photo;
    if (const FilePart* part = form.file("image")) {
        PartReader source;
        if (std::string err = part->open(source); !err.empty()) {
            log::out("⚠️ อ่านรูปไม่ได้: " + err);
        } else {
            log::out("📸 พบรูป: " + part->filename);
            store::PhotoResult stored =
                co_await ctx.files([&] { return store::storePhoto(source, photoName("report", userId)); });
            if (!stored.ok()) co_return failPhoto(ctx, stored);
            photo = std::move(stored.photo);
            log::out("✅ รูปถูกบันทึก: " + photo->url());
        }
    }
    // A report without a photo stores "" as its image_url, not NULL.
    std::string imageUrl = photo ? photo->url() : "";

    // The day is taken once: the same date opens the code day and is stamped into each attempt's
    // code.
    const std::string codeDate = store::caseCodeDate();
    if (std::string err = co_await store::openCaseCodeDay(ctx.store(), codeDate); !err.empty()) {
        log::out("⚠️ generateCaseCode ERROR: " + err);
        co_return ctx.fail(500, "Failed to save report: " + err);
    }
    // The report and its code in one transaction: a report that is not stored takes no
    // number, and a run repeated after a conflict takes its number afresh.
    struct Intake {
        store::CaseCode code;
        sql::Result ins;
        std::string error;           // "" once the report is committed
        bool codeFailed = false;     // the error is the code's
        bool commitUnknown = false;  // the connection was lost while committing
    };
    // The lambda may run again after a conflict, so each run starts from a new Intake with a fresh
    // insert and a fresh code.
    Intake saved = co_await ctx.store().transact([&](sql::Tx& tx) -> core::Task<Intake> {
        Intake out;
        out.code.date = codeDate;
        out.ins = co_await tx.execute(kInsertEmergency, userId, animalType, injuryType, description, severity, lat, lng,
                                      address, province, imageUrl, anonymous);
        out.error = out.ins.error;
        // An insert id of 0 skips both the code and the commit, leaving the error empty. The
        // no-insert-id check after the transaction turns that into a 500.
        if (out.error.empty() && out.ins.insertId != 0) {
            out.error = co_await store::assignCaseCode(tx, static_cast<std::int64_t>(out.ins.insertId), out.code);
            out.codeFailed = !out.error.empty();
        }
        if (out.error.empty() && out.ins.insertId != 0) {
            // The commit's error becomes the result's error. commitUnknown is read straight after,
            // while tx still describes that commit.
            out.error = co_await tx.commit();
            out.commitUnknown = tx.commitUnknown();
        }
        co_return out;
    });
    // A commit cut off (a node lost at that moment) may have gone through: then the report is
    // stored and this is its success, not a failure.
    if (saved.commitUnknown) {
        // Asks the store whether this insert id is present with saved.code. Only a yes turns the
        // lost commit into success.
        bool stored =
            co_await store::storedWithCode(ctx.store(), static_cast<std::int64_t>(saved.ins.insertId), saved.code);
        if (stored) saved.error.clear();
    }
    if (saved.error.empty() && saved.ins.insertId == 0)  // rolled back: nothing to give a code to
        co_return ctx.fail(500, "Failed to get report ID: no insert id");
    if (!saved.error.empty()) {
        log::out((saved.codeFailed ? "⚠️ generateCaseCode ERROR: " : "❌ INSERT emergency_reports ERROR: ") +
                 saved.error);
        co_return ctx.fail(500, "Failed to save report: " + saved.error);
    }
    auto reportId = static_cast<std::int64_t>(saved.ins.insertId);
    std::string caseCode = saved.code.text();

    // The report is already committed, so a timeline that fails to open is only logged and the
    // request still succeeds.
    if (std::string err = co_await openTimeline(ctx.store(), "emergency", reportId); !err.empty())
        log::out("⚠️ CREATE TRACKING ERROR: " + err);

    const Announcement announcement{.title = "🚨 มีเหตุฉุกเฉินใหม่",
                                    .message = "มีเหตุฉุกเฉินใหม่ " + caseCode + " รอรับงาน กรุณาตรวจสอบรายละเอียด",
                                    .failedLabel = "❌ CREATE EMERGENCY NOTIFICATION ERROR:",
                                    .doneLine = "✅ สร้าง Notification เหตุฉุกเฉินให้อาสาสมัครแล้ว",
                                    .countFailedLabel = "⚠️ COUNT EMERGENCY NOTIFICATION ERROR:"};
    // Zero means either that no matching notification was counted or that the count failed.
    std::int64_t notified = co_await announceToVolunteers(ctx.store(), reportId, announcement);

    // notification_created is the count read back after the insert, not the number of rows the
    // insert wrote.
    ctx.reply(json::Map{{"case_code", caseCode},
                        {"image_url", imageUrl},
                        {"is_anonymous", anonymous},
                        {"message", "✅ แจ้งเหตุสำเร็จ!"},
                        {"notification_created", notified},
                        {"report_id", reportId},
                        {"status", "pending"},
                        {"success", true}});
}

// Unlike the emergency intake, there is no transaction and no stored case code. The code in the
// message is derived from the report id alone.
core::Task<void> SubmitDeceasedReport(Context& ctx) {
    MultipartForm form;
    if (std::string err = parseMultipart(ctx.req, kFormMemory, form); !err.empty())
        co_return ctx.fail(400, "Failed to parse form: " + err);

    const Request& r = ctx.req;
    std::string userText = field(r, form, "user_id"), animalType = field(r, form, "animal_type"),
                latText = field(r, form, "location_lat"), lngText = field(r, form, "location_lng"),
                address = field(r, form, "location_address"), notes = field(r, form, "notes");
    log::out({kRule40, "📋 DECEASED REPORT", "user_id = " + userText, "animal_type = " + animalType,
              "location_lat = " + latText, "location_lng = " + lngText, "location_address = " + address,
              "notes = " + notes, kRule40});

    // Only user_id and animal_type are required; the position and the notes may be empty.
    if (userText.empty()) co_return ctx.fail(400, "Missing required field: user_id");
    if (animalType.empty()) co_return ctx.fail(400, "Missing required field: animal_type");
    if (const bool holds = !co_await ctx.identify(userText); holds) co_return;
    std::int64_t userId = ctx.userId;
    // An empty position is stored as NULL; there is no range check, but a position must be
    // a finite number.
    std::optional<double> lat, lng;
    // emplace creates the value that parseDouble fills in. Empty text leaves the optional empty,
    // so "" is stored as NULL, while "abc" fails as an invalid location_lat.
    if (!latText.empty() && !parseDouble(latText, lat.emplace())) co_return ctx.fail(400, "Invalid location_lat");
    if (!lngText.empty() && !parseDouble(lngText, lng.emplace())) co_return ctx.fail(400, "Invalid location_lng");
    // isfinite catches the "inf" and "nan" that parseDouble lets through. With no range check, 200
    // is accepted.
    if (lat && !std::isfinite(*lat)) co_return ctx.fail(400, "Invalid latitude");
    if (lng && !std::isfinite(*lng)) co_return ctx.fail(400, "Invalid longitude");

    // A photo that cannot be read is left out without a word.
    std::optional<store::StoredPhoto> photo;
    // Declared outside the if so that it lives through the awaited photo write, which reads it by
    // reference.
    PartReader source;
    // No image part and a failed open both skip the photo, and neither is logged.
    if (const FilePart* part = form.file("image"); part && part->open(source).empty()) {
        store::PhotoResult stored =
            co_await ctx.files([&] { return store::storePhoto(source, photoName("deceased", userId)); });
        if (!stored.ok()) co_return failPhoto(ctx, stored);
        photo = std::move(stored.photo);
        log::out("✅ รูปซากสัตว์ถูกบันทึก: " + photo->url());
    }
    std::string imageUrl = photo ? photo->url() : "";

    // A single insert outside any transaction. Nothing else is written before the report id
    // exists.
    sql::Result ins =
        co_await ctx.store().execute(kInsertDeceased, userId, animalType, lat, lng, address, imageUrl, notes);
    if (!ins) {
        log::out("❌ INSERT deceased_reports ERROR: " + ins.error);
        co_return ctx.fail(500, "Failed to save report: " + ins.error);
    }
    if (ins.insertId == 0) co_return ctx.fail(500, "Failed to get report ID: no insert id");
    auto reportId = static_cast<std::int64_t>(ins.insertId);

    if (std::string err = co_await openTimeline(ctx.store(), "deceased", reportId); !err.empty())
        log::out("⚠️ CREATE DECEASED TRACKING ERROR: " + err);

    const Announcement announcement{.title = "📋 มีงานจัดการซากสัตว์ใหม่",
                                    .message = "มีงานจัดการซากสัตว์ใหม่ " + store::deceasedCaseCode(reportId) + " รอรับงาน",
                                    .failedLabel = "❌ CREATE DECEASED NOTIFICATION ERROR:",
                                    .doneLine = "✅ สร้าง Notification งานจัดการซากสัตว์แล้ว",
                                    .countFailedLabel = "⚠️ COUNT DECEASED NOTIFICATION ERROR:"};
    std::int64_t notified = co_await announceToVolunteers(ctx.store(), reportId, announcement);

    // This reply, unlike the emergency one, carries no case_code and no is_anonymous.
    ctx.reply(json::Map{{"image_url", imageUrl},
                        {"message", "✅ แจ้งซากสัตว์สำเร็จ!"},
                        {"notification_created", notified},
                        {"report_id", reportId},
                        {"status", "pending"},
                        {"success", true}});
}

}  // namespace pawlert
