// Intake of emergency and deceased-animal reports: the stored row, the photo, the first
// timeline entry, the notifications for approved volunteers, the input checks, and
// unique case codes and photo names under concurrent submissions.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "harness.hpp"

namespace apitest {
namespace {

namespace fs = std::filesystem;

// Forty equals signs; the server's stdout dump of each report is framed by a line of exactly this
// text, so the tests match it as a whole line.
const std::string kBar(40, '=');
const std::string kEmergencyPath = "/api/report/emergency";
const std::string kDeceasedPath = "/api/report/deceased";

// The service's local date as YYYYMMDD (the server runs in the same zone as the tests).
std::string localDate() {
    // Read once, so the year, month and day all come from the same instant.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared static one, so threads that format
    // dates at the same time do not overwrite each other.
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted; the zero padding always
    // gives eight digits, as in the codes SOS-YYYYMMDD-NNNN.
    return fmt::format("{:04d}{:02d}{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Form fields in order; set() replaces a field, or removes it when the value is absent.
struct Fields {
    // Kept as an ordered list of pairs, not a map, because the parts are sent in this order.
    std::vector<std::pair<std::string, std::string>> items;

    // Works on a copy, so chained calls such as emergency.set(a).set(b) build a variant while the
    // fixture's base form stays unchanged for the next case. An absent value drops the field,
    // which the server reports as missing. An empty string keeps the field with no value, and
    // trimming treats that the same as missing.
    Fields set(const std::string& key, std::optional<std::string> value) const {
        Fields f = *this;
        auto it = std::find_if(f.items.begin(), f.items.end(), [&](const auto& kv) { return kv.first == key; });
        // Only the first entry with the key is erased; a replaced field then moves to the end of
        // the list.
        if (it != f.items.end()) f.items.erase(it);
        if (value) f.items.emplace_back(key, *value);
        return f;
    }
    // Each field becomes a plain text part. A photo is appended last under the field name "image".
    // Its file name and image/png type stay the same whatever the bytes are; the server logs that
    // name but saves the photo under a .jpg name of its own.
    std::vector<FormPart> parts(const std::optional<std::string>& photo = std::nullopt) const {
        std::vector<FormPart> p;
        for (const auto& [k, v] : items) p.push_back({k, v});
        if (photo) p.push_back({"image", *photo, "pet photo.png", "image/png"});
        return p;
    }
};

// Every authenticated request sends the account's token this way; with no header the server cannot
// match user_id to a caller.
Headers bearer(const Account& a) { return {"Authorization: Bearer " + a.token}; }

class ReportTest : public ServiceTest {
protected:
    // Returns early when the base fixture was skipped or failed, so no account is registered
    // against a server that is not running.
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // alice submits every report. bob exists only so his real id can stand as another user's
        // id in the input checks and in the query-override test.
        alice = registerAndLogin(http(), {.username = "alice"});
        bob = registerAndLogin(http(), {.username = "bob"});
        ASSERT_FALSE(alice.token.empty());
        // Cached as text because every form value is a string.
        aliceId = std::to_string(alice.userId);
        // Every required field is present and valid, so each variant differs from a passing report
        // only by the fields it sets.
        emergency = {{{"user_id", aliceId},
                      {"animal_type", "สุนัข"},
                      {"injury_type", "ถูกรถชน"},
                      {"injury_description", "ขาหลังหัก"},
                      {"severity_level", "high"},
                      {"location_lat", "13.7563"},
                      {"location_lng", "100.5018"},
                      {"location_address", "ถนนสุขุมวิท"},
                      {"province", "กรุงเทพมหานคร"},
                      {"is_anonymous", "false"}}};
        // The deceased form has no injury, severity, province or anonymity fields; its optional
        // text goes in notes.
        deceased = {{{"user_id", aliceId},
                     {"animal_type", "แมว"},
                     {"location_lat", "13.75"},
                     {"location_lng", "100.5"},
                     {"location_address", "ซอยอารีย์"},
                     {"notes", "ข้างถังขยะ"}}};
    }

    // Always authenticates as alice, so a test that needs another token or none calls
    // http().multipart itself.
    Response submit(const std::string& path, const Fields& f, const std::optional<std::string>& photo = std::nullopt) {
        return http().multipart(path, f.parts(photo), bearer(alice));
    }
    // Submits and returns the reply object; fails the test unless the reply is 200.
    boost::json::object submitOk(const std::string& path, const Fields& f,
                                 const std::optional<std::string>& photo = std::nullopt) {
        // On a non-200 reply the empty object is returned. A caller's at() on it then throws
        // out_of_range, which gtest reports as a failure, instead of reading a field that is not
        // there.
        auto r = submit(path, f, photo);
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return {};
        return boost::json::parse(r.body).as_object();
    }
    // Writes straight to the volunteers table. The ids 901 to 903 are chosen so notification rows
    // sort in a known order. A volunteer is notified only when approved, whether or not they are
    // online.
    void addVolunteer(int userId, bool approved, bool online) {
        database().exec(
            "INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online, created_at)"
            " VALUES (?, 'basic', ?, ?, ?, NOW())",
            {userId, approved, approved ? "approved" : "pending", online});
    }
    // The answer "2" means both the timeline and the notification tables exist.
    std::string tablesPresent() {
        return database().scalar(
            "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"
            " AND table_name IN ('case_tracking', 'notifications')");
    }

    Account alice, bob;
    std::string aliceId;
    Fields emergency, deceased;
};

// ---------------------------------------------------------------- main paths

TEST_F(ReportTest, EmergencyReportIsStoredTimelinedAndAnnounced) {
    addVolunteer(901, true, true);
    addVolunteer(902, true, false);   // approved but offline: still notified
    addVolunteer(903, false, true);   // not approved: not notified
    EXPECT_EQ(tablesPresent(), "2");  // created at start-up

    // Surrounding spaces, including a tab, are trimmed before the values are stored and logged. A
    // description of only spaces is kept as an empty value, not rejected, because the field is
    // optional. The padded latitude still parses.
    Fields padded = emergency.set("animal_type", "  สุนัข \t")
                        .set("province", " กรุงเทพมหานคร ")
                        .set("injury_description", "  ")
                        .set("location_lat", " 13.7563 ");
    auto r = submit(kEmergencyPath, padded);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // The day's first report gets daily number 1, padded to four digits.
    std::string code = "SOS-" + localDate() + "-0001";
    // The reply is compared byte for byte: keys in alphabetical order, a trailing newline, an
    // empty image_url when no photo is sent, and a notification count of 2, for volunteers 901 and
    // 902.
    EXPECT_EQ(r.body, "{\"case_code\":\"" + code +
                          "\",\"image_url\":\"\",\"is_anonymous\":false,\"message\":\"✅ แจ้งเหตุสำเร็จ!\","
                          "\"notification_created\":2,\"report_id\":1,\"status\":\"pending\",\"success\":true}\n");

    // A submission creates no tables; both already existed before it.
    EXPECT_EQ(tablesPresent(), "2");
    // CONCAT_WS skips NULL arguments, so COALESCE turns an unassigned volunteer into 'none' to
    // keep every field in its place. The coordinates come back with the column's eight decimals,
    // and the last field confirms that created_at is today.
    EXPECT_EQ(
        database().scalar(
            "SELECT CONCAT_WS('|', user_id, case_code, animal_type, injury_type, injury_description,"
            " severity_level, location_lat, location_lng, location_address, province, image_url, is_anonymous,"
            " status, COALESCE(assigned_volunteer_id, 'none'), DATE(created_at) = CURDATE())"
            " FROM emergency_reports WHERE report_id = 1"),
        aliceId + "|" + code + "|สุนัข|ถูกรถชน||high|13.75630000|100.50180000|ถนนสุขุมวิท|กรุงเทพมหานคร||0|pending|none|1");
    // One timeline row per report; a second row would appear after a comma in the GROUP_CONCAT.
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', report_id, report_type, status, status_description,"
                                " status_order, is_current, created_by))"
                                " FROM case_tracking"),
              "1|emergency|pending|รอการรับเรื่อง|1|1|user");
    // Rows are ordered by user_id and joined by newlines, so the string shows exactly which
    // volunteers were notified. Volunteer 903 is missing because it is not approved, and
    // reference_id is the report id.
    EXPECT_EQ(
        database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', user_id, title, message, is_read, notification_type,"
                          " reference_id, created_at IS NOT NULL) ORDER BY user_id SEPARATOR '\\n')"
                          " FROM notifications"),
        "901|🚨 มีเหตุฉุกเฉินใหม่|มีเหตุฉุกเฉินใหม่ " + code +
            " รอรับงาน กรุณาตรวจสอบรายละเอียด|0|system|1|1\n"
            "902|🚨 มีเหตุฉุกเฉินใหม่|มีเหตุฉุกเฉินใหม่ " +
            code + " รอรับงาน กรุณาตรวจสอบรายละเอียด|0|system|1|1");

    // Blocks until the last log line of the request appears, so the dump checked below is
    // complete.
    std::string out = server().waitForStdout("✅ สร้าง Notification เหตุฉุกเฉินให้อาสาสมัครแล้ว");
    EXPECT_TRUE(
        hasLineRun(out, {"RECEIVED severity_level = high", kBar, "🚨 EMERGENCY REPORT", "user_id = " + aliceId,
                         "animal_type = สุนัข", "injury_type = ถูกรถชน", "injury_description = ", "severity_level = high",
                         "location_lat = 13.7563", "location_lng = 100.5018", "location_address = ถนนสุขุมวิท",
                         "province = กรุงเทพมหานคร", "is_anonymous = false", kBar}))
        << out;
    // The photo line is logged only when an image part arrives.
    EXPECT_EQ(out.find("📸"), std::string::npos) << out;
}

TEST_F(ReportTest, DeceasedReportIsStoredTimelinedAndAnnounced) {
    // Only the approved volunteer counts, even though it is offline, so one notification is
    // expected.
    addVolunteer(901, true, false);
    addVolunteer(903, false, true);
    EXPECT_EQ(tablesPresent(), "2");  // created at start-up

    // A trailing newline and padded notes are trimmed like spaces.
    auto r = submit(kDeceasedPath, deceased.set("notes", "  ข้างถังขยะ  ").set("location_lng", "100.5\n"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Unlike the emergency reply, this one carries neither case_code nor is_anonymous.
    EXPECT_EQ(r.body,
              "{\"image_url\":\"\",\"message\":\"✅ แจ้งซากสัตว์สำเร็จ!\",\"notification_created\":1,"
              "\"report_id\":1,\"status\":\"pending\",\"success\":true}\n");

    EXPECT_EQ(tablesPresent(), "2");
    EXPECT_EQ(
        database().scalar("SELECT CONCAT_WS('|', user_id, animal_type, location_lat, location_lng, location_address,"
                          " image_url, notes, status, COALESCE(assigned_volunteer_id, 'none'))"
                          " FROM deceased_reports WHERE report_id = 1"),
        aliceId + "|แมว|13.75000000|100.50000000|ซอยอารีย์||ข้างถังขยะ|pending|none");
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', report_id, report_type, status, status_description,"
                                " status_order, is_current, created_by))"
                                " FROM case_tracking"),
              "1|deceased|pending|รอการรับเรื่อง|1|1|user");
    // The BR number is built from the report id, not from a daily counter: report 1 gives BR-0001.
    EXPECT_EQ(
        database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', user_id, title, message, is_read, notification_type,"
                          " reference_id))"
                          " FROM notifications"),
        "901|📋 มีงานจัดการซากสัตว์ใหม่|มีงานจัดการซากสัตว์ใหม่ BR-0001 รอรับงาน|0|system|1");

    std::string out = server().waitForStdout("✅ สร้าง Notification งานจัดการซากสัตว์แล้ว");
    EXPECT_TRUE(
        hasLineRun(out, {kBar, "📋 DECEASED REPORT", "user_id = " + aliceId, "animal_type = แมว", "location_lat = 13.75",
                         "location_lng = 100.5", "location_address = ซอยอารีย์", "notes = ข้างถังขยะ", kBar}))
        << out;
}

TEST_F(ReportTest, DeceasedReportWithoutPositionStoresNull) {
    // An empty latitude and an absent longitude are both accepted and stored as NULL, since
    // position is optional here. No volunteer was added, so nobody is notified.
    auto reply = submitOk(kDeceasedPath, deceased.set("location_lat", "").set("location_lng", std::nullopt));
    EXPECT_EQ(reply.at("notification_created").as_int64(), 0);  // no approved volunteer
    EXPECT_FALSE(reply.contains("case_code"));
    EXPECT_EQ(
        database().scalar("SELECT CONCAT_WS('|', location_lat IS NULL, location_lng IS NULL) FROM deceased_reports"),
        "1|1");
}

// Each case forces the next auto-increment value, so the report gets exactly that id. The code is
// padded to at least four digits and never truncated: 42 gives BR-0042, 12345 gives BR-12345.
TEST_F(ReportTest, DeceasedDisplayCodeHasAtLeastFourDigits) {
    addVolunteer(901, true, true);
    struct Case {
        int reportId;
        std::string code;
    };
    const Case cases[] = {{42, "BR-0042"}, {999, "BR-0999"}, {1000, "BR-1000"}, {12345, "BR-12345"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        database().exec("ALTER TABLE deceased_reports AUTO_INCREMENT = " + std::to_string(c.reportId));
        auto reply = submitOk(kDeceasedPath, deceased);
        EXPECT_EQ(reply.at("report_id").as_int64(), c.reportId);
        // The matching notification is found by its reference_id, which equals the report id.
        EXPECT_EQ(database().scalar("SELECT message FROM notifications WHERE reference_id = ?", {c.reportId}),
                  "มีงานจัดการซากสัตว์ใหม่ " + c.code + " รอรับงาน");
    }
}

// The count covers every "system" notification with the report's id, whichever kind it is about.
TEST_F(ReportTest, NotificationCountIncludesRowsOfTheOtherKindWithTheSameId) {
    // Both tables start at report id 1. The emergency report makes two rows with reference_id 1,
    // and the deceased report makes two more with the same id, so its count reads 2 + 2 = 4.
    addVolunteer(901, true, true);
    addVolunteer(902, true, true);
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("notification_created").as_int64(), 2);
    EXPECT_EQ(submitOk(kDeceasedPath, deceased).at("notification_created").as_int64(), 4);
}

// ---------------------------------------------------------------- input checks

TEST_F(ReportTest, EmergencyInputFailures) {
    struct Case {
        const char* name;
        Fields fields;
        std::string message;
        Headers headers;
    };
    // The cases also fix the order of the checks. Missing fields are reported before a bad
    // user_id. user_id is checked before the coordinates. Both coordinates must parse before any
    // range is checked, so "1,5" wins over latitude 91. Latitude is checked before longitude. A
    // missing token fails as an invalid user_id, and nan or inf pass parsing but fail the range
    // check.
    const Case cases[] = {
        {"all fields empty", Fields{}, "Missing required field: user_id", bearer(alice)},
        {"user_id blank", emergency.set("user_id", "  "), "Missing required field: user_id", bearer(alice)},
        {"animal_type missing", emergency.set("animal_type", std::nullopt).set("user_id", "abc"),
         "Missing required field: animal_type", bearer(alice)},
        {"injury_type missing", emergency.set("injury_type", ""), "Missing required field: injury_type", bearer(alice)},
        {"location_lat missing", emergency.set("location_lat", std::nullopt).set("location_lng", ""),
         "Missing required field: location_lat", bearer(alice)},
        {"location_lng missing", emergency.set("location_lng", " "), "Missing required field: location_lng",
         bearer(alice)},
        {"user_id zero", emergency.set("user_id", "0"), "Invalid user_id", bearer(alice)},
        {"user_id not a number", emergency.set("user_id", "abc").set("location_lat", "x"), "Invalid user_id",
         bearer(alice)},
        {"user_id negative", emergency.set("user_id", "-" + aliceId), "Invalid user_id", bearer(alice)},
        {"another user's id", emergency.set("user_id", std::to_string(bob.userId)), "Invalid user_id", bearer(alice)},
        {"no token", emergency, "Invalid user_id", {}},
        {"latitude text", emergency.set("location_lat", "north").set("location_lng", "east"), "Invalid location_lat",
         bearer(alice)},
        {"latitude trailing text", emergency.set("location_lat", "13.7x"), "Invalid location_lat", bearer(alice)},
        {"longitude text", emergency.set("location_lng", "1,5").set("location_lat", "91"), "Invalid location_lng",
         bearer(alice)},
        {"latitude above 90", emergency.set("location_lat", "90.0001").set("location_lng", "181"), "Invalid latitude",
         bearer(alice)},
        {"latitude below -90", emergency.set("location_lat", "-1e2"), "Invalid latitude", bearer(alice)},
        {"latitude not a number", emergency.set("location_lat", "nan"), "Invalid latitude", bearer(alice)},
        {"longitude below -180", emergency.set("location_lng", "-180.5"), "Invalid longitude", bearer(alice)},
        {"longitude infinite", emergency.set("location_lng", "inf"), "Invalid longitude", bearer(alice)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlainError(http().multipart(kEmergencyPath, c.fields.parts(), c.headers), 400, c.message);
    }
    // A wrong method is refused before any form parsing.
    expectPlainError(http().request("GET", kEmergencyPath, bearer(alice)), 405, "Method not allowed");
    // A JSON body fails at form parsing, before any field is read.
    expectPlainError(http().json("POST", kEmergencyPath, "{\"user_id\":" + aliceId + "}", bearer(alice)), 400,
                     "Failed to parse form: request Content-Type isn't multipart/form-data");
    // None of the refused requests left a row behind.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM emergency_reports"), "0");
}

TEST_F(ReportTest, DeceasedInputFailures) {
    struct Case {
        const char* name;
        Fields fields;
        std::string message;
    };
    // On this path, too, a blank animal_type is reported before an invalid user_id. NaN and
    // infinities are refused for both coordinates, and latitude is checked before longitude.
    const Case cases[] = {
        {"user_id missing", deceased.set("user_id", std::nullopt), "Missing required field: user_id"},
        {"animal_type missing before a bad user_id", deceased.set("animal_type", " ").set("user_id", "abc"),
         "Missing required field: animal_type"},
        {"user_id zero", deceased.set("user_id", "0"), "Invalid user_id"},
        {"another user's id", deceased.set("user_id", std::to_string(bob.userId)), "Invalid user_id"},
        {"latitude text", deceased.set("location_lat", "lat"), "Invalid location_lat"},
        {"longitude text", deceased.set("location_lng", "100.5.1"), "Invalid location_lng"},
        {"latitude not a number", deceased.set("location_lat", "NaN"), "Invalid latitude"},
        {"latitude infinite", deceased.set("location_lat", "inf").set("location_lng", "nan"), "Invalid latitude"},
        {"longitude not a number", deceased.set("location_lng", "nan"), "Invalid longitude"},
        {"longitude infinite", deceased.set("location_lng", "-Infinity"), "Invalid longitude"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlainError(submit(kDeceasedPath, c.fields), 400, c.message);
    }
    expectPlainError(http().request("PUT", kDeceasedPath, bearer(alice)), 405, "Method not allowed");
    // A body without the multipart Content-Type is refused even when it looks like form data.
    expectPlainError(http().request("POST", kDeceasedPath, bearer(alice), "user_id=1"), 400,
                     "Failed to parse form: request Content-Type isn't multipart/form-data");
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM deceased_reports"), "0");
}

TEST_F(ReportTest, PositionBoundsAndNumberForms) {
    struct Case {
        const char* name;
        std::string path;
        Fields fields;
        std::string stored;  // location_lat|location_lng
    };
    // Bounds are inclusive, so 90 and -180 pass. Sign and exponent forms parse: "+1e2" is stored
    // as 100.00000000. The deceased path checks only that a value is finite, so latitude 95 is
    // stored.
    const Case cases[] = {
        {"emergency latitude 90, longitude -180", kEmergencyPath,
         emergency.set("location_lat", "90").set("location_lng", "-180"), "90.00000000|-180.00000000"},
        {"emergency exponent and sign forms", kEmergencyPath,
         emergency.set("location_lat", "-0.5").set("location_lng", "+1e2"), "-0.50000000|100.00000000"},
        {"deceased latitude 95 has no range check", kDeceasedPath, deceased.set("location_lat", "95"),
         "95.00000000|100.50000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = submitOk(c.path, c.fields);
        std::string table = c.path == kEmergencyPath ? "emergency_reports" : "deceased_reports";
        EXPECT_EQ(database().scalar(
                      "SELECT CONCAT_WS('|', location_lat, location_lng) FROM " + table + " WHERE report_id = ?",
                      {reply.at("report_id").as_int64()}),
                  c.stored);
    }
}

// The form names bob but the query names alice, and the stored row belongs to alice, so the query
// value is used.
TEST_F(ReportTest, UserIdInTheQueryWinsOverTheForm) {
    auto r = http().multipart(kEmergencyPath + "?user_id=" + aliceId,
                              emergency.set("user_id", std::to_string(bob.userId)).parts(), bearer(alice));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(database().scalar("SELECT user_id FROM emergency_reports"), aliceId);

    // The form's user_id is removed, so the query alone supplies it and no "missing" error occurs.
    auto d = http().multipart(kDeceasedPath + "?user_id=" + aliceId, deceased.set("user_id", std::nullopt).parts(),
                              bearer(alice));
    ASSERT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(database().scalar("SELECT user_id FROM deceased_reports"), aliceId);
}

TEST_F(ReportTest, SeverityWordsAreNormalised) {
    struct Case {
        std::optional<std::string> input;
        std::string stored;
    };
    // Words are matched after trimming and without regard to case, both in English and in Thai.
    // Anything unknown, empty or absent becomes medium.
    const Case cases[] = {
        {"  SEVERE  ", "high"}, {"วิกฤต", "critical"}, {"เร่งด่วนมาก", "critical"}, {"Emergency", "critical"},
        {"Normal", "low"},      {"เล็กน้อย", "low"},    {"ปานกลาง", "medium"},     {"ด่วน", "high"},
        {"whatever", "medium"}, {"", "medium"},       {std::nullopt, "medium"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.value_or("<absent>"));
        auto reply = submitOk(kEmergencyPath, emergency.set("severity_level", c.input));
        EXPECT_EQ(database().scalar("SELECT severity_level FROM emergency_reports WHERE report_id = ?",
                                    {reply.at("report_id").as_int64()}),
                  c.stored);
    }
    // Waiting for the critical receipt ensures the dumps of the earlier submissions are in the
    // log, among them the normalised high value of the "  SEVERE  " case.
    std::string out = server().waitForStdout("RECEIVED severity_level = critical");
    EXPECT_TRUE(containsLine(out, "severity_level = high")) << out;
}

TEST_F(ReportTest, AnonymityFlag) {
    struct Case {
        std::optional<std::string> input;
        bool anonymous;
    };
    // Only a trimmed, case-insensitive "true" or "1" sets the flag; "yes" does not.
    const Case cases[] = {{"TRUE", true}, {" true ", true}, {"1", true},          {"yes", false},
                          {"0", false},   {"", false},      {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.value_or("<absent>"));
        auto reply = submitOk(kEmergencyPath, emergency.set("is_anonymous", c.input));
        EXPECT_EQ(reply.at("is_anonymous").as_bool(), c.anonymous);
        EXPECT_EQ(database().scalar("SELECT is_anonymous FROM emergency_reports WHERE report_id = ?",
                                    {reply.at("report_id").as_int64()}),
                  c.anonymous ? "1" : "0");
    }
}

// ---------------------------------------------------------------- side records may fail

TEST_F(ReportTest, FailedTimelineAndNotificationsDoNotFailTheReport) {
    // Read-only views in place of the two tables make every side statement fail.
    for (const char* table : {"case_tracking", "notifications"}) {
        database().exec(std::string("DROP TABLE ") + table);
        database().exec(std::string("CREATE VIEW ") + table + " AS SELECT 1 AS id");
    }
    // An approved volunteer exists, so a count of zero shows that the notification step failed,
    // not that it had no one to notify.
    addVolunteer(901, true, true);

    // Both reports still return 200; failed side records only lower the count.
    auto e = submitOk(kEmergencyPath, emergency);
    EXPECT_EQ(e.at("notification_created").as_int64(), 0);
    auto d = submitOk(kDeceasedPath, deceased);
    EXPECT_EQ(d.at("notification_created").as_int64(), 0);

    // The deceased count error is the last of the six expected lines, so once it is seen, the
    // earlier ones are already in the output.
    std::string out = server().waitForStdout("⚠️ COUNT DECEASED NOTIFICATION ERROR: ");
    for (const char* prefix :
         {"⚠️ CREATE TRACKING ERROR: ", "❌ CREATE EMERGENCY NOTIFICATION ERROR: ",
          "⚠️ COUNT EMERGENCY NOTIFICATION ERROR: ", "⚠️ CREATE DECEASED TRACKING ERROR: ",
          "❌ CREATE DECEASED NOTIFICATION ERROR: ", "⚠️ COUNT DECEASED NOTIFICATION ERROR: "}) {
        SCOPED_TRACE(prefix);
        // Each prefix must start a line and be followed by the error text the server prints.
        EXPECT_NE(out.find(std::string("\n") + prefix + "Error "), std::string::npos) << out;
    }
    // No success line may appear while every insert into the view fails.
    EXPECT_EQ(out.find("✅ สร้าง Notification"), std::string::npos) << out;
}

// ---------------------------------------------------------------- photos

TEST_F(ReportTest, PhotoIsStoredUnderUploadsAndServedBack) {
    // umask can only be read by setting it, so it is set to 0 and the old mask is put back at
    // once. The file mode expected below is 0666 minus this mask: a mask of 022 gives 0644.
    mode_t mask = umask(0);
    umask(mask);
    struct Case {
        std::string path, prefix, savedLine;
        Fields fields;
    };
    const Case cases[] = {
        {kEmergencyPath, "report_", "✅ รูปถูกบันทึก: ", emergency},
        {kDeceasedPath, "deceased_", "✅ รูปซากสัตว์ถูกบันทึก: ", deceased},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        // The explicit length keeps the NUL byte, which a plain literal would cut off, so the
        // upload is binary. The prefix makes each case's content different.
        std::string bytes = std::string("\xff\xd8\xff\xe0\0", 5) + "photo of " + c.prefix;
        // The seconds in the file name must fall between these two readings.
        long before = static_cast<long>(std::time(nullptr));
        auto reply = submitOk(c.path, c.fields, bytes);
        long after = static_cast<long>(std::time(nullptr));
        std::string url(reply.at("image_url").as_string());
        std::string stem = "/uploads/" + c.prefix + aliceId + "_";
        ASSERT_TRUE(url.starts_with(stem) && url.ends_with(".jpg")) << url;
        // stol reads only the leading digits and stops at ".jpg", so this is the time in the name.
        long seconds = std::stol(url.substr(stem.size()));
        EXPECT_TRUE(seconds >= before && seconds <= after) << url;

        std::string table = c.path == kEmergencyPath ? "emergency_reports" : "deceased_reports";
        EXPECT_EQ(database().scalar("SELECT image_url FROM " + table + " WHERE report_id = ?",
                                    {reply.at("report_id").as_int64()}),
                  url);
        // The URL path is relative to the server's working directory, where the uploads folder
        // lives.
        std::string file = server().workDir() + url;
        EXPECT_EQ(readFile(file), bytes);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
        // Fetched without a bearer header, so stored photos are served openly.
        auto served = http().get(url);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, bytes);
        std::string out = server().waitForStdout(c.savedLine + url);
        EXPECT_TRUE(containsLine(out, c.savedLine + url)) << out;
    }
    // The client's own file name is logged, even though the stored name ends with .jpg.
    EXPECT_TRUE(containsLine(server().stdoutText(), "📸 พบรูป: pet photo.png"));
}

// A photo never replaces one stored earlier in the same second: the name gets a suffix.
TEST_F(ReportTest, PhotoDoesNotReplaceAnEarlierPhotoOfTheSameSecond) {
    // Seven seconds around now are taken for both prefixes, so whichever second the server stamps
    // falls on an existing file and the first free suffix is _2.
    fs::create_directories(server().uploadsDir());
    long now = static_cast<long>(std::time(nullptr));
    for (const std::string prefix : {"report_", "deceased_"})
        for (long s = now - 1; s <= now + 5; ++s)
            writeFile(fmt::format("{}/{}{}_{}.jpg", server().uploadsDir(), prefix, aliceId, s), "earlier photo");

    for (const auto& [path, fields] : {std::pair{kEmergencyPath, emergency}, std::pair{kDeceasedPath, deceased}}) {
        SCOPED_TRACE(path);
        auto reply = submitOk(path, fields, "new photo");
        std::string url(reply.at("image_url").as_string());
        EXPECT_TRUE(url.ends_with("_2.jpg")) << url;
        EXPECT_EQ(readFile(server().workDir() + url), "new photo");
        // Removing "_2.jpg" and adding ".jpg" gives the name of the file that was already there,
        // which must still hold its own bytes.
        std::string earlier = url.substr(0, url.size() - std::string("_2.jpg").size()) + ".jpg";
        EXPECT_EQ(readFile(server().workDir() + earlier), "earlier photo");
    }
}

// Six reports from one user at once, which probably land in the same second. Each file must hold
// its own bytes, and the six URLs must all differ.
TEST_F(ReportTest, ConcurrentPhotosOfOneUserKeepTheirOwnFiles) {
    constexpr int kReports = 6;
    std::vector<Response> replies(kReports);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReports; ++i)
        threads.emplace_back([&, i] {
            // One client per thread, so the requests truly overlap.
            Http client(server());
            const Fields& f = i % 2 == 0 ? emergency : deceased;
            replies[i] = client.multipart(i % 2 == 0 ? kEmergencyPath : kDeceasedPath,
                                          f.parts("photo " + std::to_string(i)), bearer(alice));
        });
    for (auto& t : threads) t.join();

    std::set<std::string> urls;
    for (int i = 0; i < kReports; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(replies[i].status, 200) << replies[i].body;
        std::string url(boost::json::parse(replies[i].body).at("image_url").as_string());
        urls.insert(url);
        EXPECT_EQ(readFile(server().workDir() + url), "photo " + std::to_string(i));
    }
    EXPECT_EQ(urls.size(), static_cast<std::size_t>(kReports));
}

// A photo written for a report that could not be stored stays (nothing refers to it).
TEST_F(ReportTest, PhotoStaysWhenTheReportCannotBeStored) {
    // The 101 characters make the insert fail with MariaDB's data-too-long error, which comes back
    // as a 500 carrying that message.
    const std::string tooLong(101, 'a');  // animal_type holds 100 characters
    for (const auto& [path, fields] : {std::pair{kEmergencyPath, emergency}, std::pair{kDeceasedPath, deceased}}) {
        SCOPED_TRACE(path);
        auto r = submit(path, fields.set("animal_type", tooLong), "photo bytes");
        expectPlainError(r, 500,
                         "Failed to save report: Error 1406 (22001): Data too long for column 'animal_type' at row 1");
    }
    std::vector<std::string> kept;
    for (auto& e : fs::directory_iterator(server().uploadsDir())) kept.push_back(readFile(e.path().string()));
    // Both photos were written before the failed insert and stay. The directory order does not
    // matter, because the contents are identical.
    EXPECT_EQ(kept, (std::vector<std::string>{"photo bytes", "photo bytes"}));
}

// A photo that cannot be written fails the report and stores nothing: the server's
// ./uploads is a regular file, so no directory can be made under it (whoever runs the test).
TEST_F(ReportTest, UnwritablePhotoFailsTheReport) {
    // A regular file at the uploads path makes the directory creation fail with "not a directory",
    // whatever the permissions are.
    writeFile(server().uploadsDir(), "not a directory");
    for (const auto& [path, fields] : {std::pair{kEmergencyPath, emergency}, std::pair{kDeceasedPath, deceased}}) {
        SCOPED_TRACE(path);
        auto r = submit(path, fields, "photo bytes");
        expectPlainError(r, 500, "Failed to create upload directory: mkdir uploads: not a directory");
        std::string table = path == kEmergencyPath ? "emergency_reports" : "deceased_reports";
        // The photo step comes before the insert, so a failed write leaves no row.
        EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM " + table), "0");
    }
    // The failing attempts left the file untouched.
    EXPECT_EQ(readFile(server().uploadsDir()), "not a directory");
}

// ---------------------------------------------------------------- case codes

// More reports at once than the day's counter row can take without conflicts: every report
// is stored, the codes run from 0001 without a gap, and no report id is burned.
TEST_F(ReportTest, ConcurrentReportsGetDistinctSequentialCaseCodes) {
    constexpr int kReports = 64;
    // Every client shares one address here: allow all of its uploads at once.
    ServerOptions options;
    // Raises the per-address upload limit to the number of requests, and restarts the server with
    // it, before any client starts.
    options.env["MAX_UPLOADS_PER_ADDRESS"] = std::to_string(kReports);
    ASSERT_TRUE(startServer(std::move(options)).ready());
    std::vector<Response> replies(kReports);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReports; ++i)
        threads.emplace_back([&, i] {
            Http client(server());
            replies[i] = client.multipart(kEmergencyPath, emergency.parts(), bearer(alice));
        });
    for (auto& t : threads) t.join();

    std::set<std::string> codes;
    for (const auto& r : replies) {
        ASSERT_EQ(r.status, 200) << r.body;
        codes.insert(std::string(boost::json::parse(r.body).at("case_code").as_string()));
    }
    std::set<std::string> expected;
    // The set of expected codes runs from 0001 to 0064 with no gap.
    for (int n = 1; n <= kReports; ++n) expected.insert(fmt::format("SOS-{}-{:04d}", localDate(), n));
    EXPECT_EQ(codes, expected);
    // 64 distinct codes and an id span of 64 show that no report id was used up and discarded
    // while numbers were taken.
    EXPECT_EQ(database().scalar("SELECT CONCAT(COUNT(DISTINCT case_code), '|', MAX(report_id) - MIN(report_id) + 1)"
                                " FROM emergency_reports"),
              fmt::format("{}|{}", kReports, kReports));
}

// A report that cannot be stored takes no number: the next report gets it.
TEST_F(ReportTest, AFailedReportTakesNoCode) {
    const std::string first = fmt::format("SOS-{}-0001", localDate());
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(), first);
    // Fails at the insert because animal_type is too long; the next success must still get 0002.
    auto failed = submit(kEmergencyPath, emergency.set("animal_type", std::string(101, 'a')));
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(), fmt::format("SOS-{}-0002", localDate()));
}

// An installation with reports of the day from before the counter existed: the day's first
// code follows them, and follows codes of the day that are already stored.
TEST_F(ReportTest, TheDaysFirstCodeFollowsTheDaysEarlierReports) {
    // Each case is built from scratch. Rows without a code, dated today, raise the count of the
    // day's reports. Rows dated yesterday that carry today's codes stand for codes already taken.
    // The next number follows the larger of the two: 2 reports and codes up to 0005 give 0006.
    struct Case {
        std::string name;
        int reportsToday;   // without a code, dated today by the database
        int codesStored;    // codes 0001 to this, on reports the database dates to yesterday
        std::string first;  // the daily number of the next report
    } cases[] = {
        {"three reports today", 3, 0, "0004"},
        {"codes stored under another date", 0, 3, "0004"},
        {"more codes than reports", 2, 5, "0006"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database().exec("DELETE FROM emergency_reports");
        // Clearing the counter table makes the service set up the day again from the stored
        // reports.
        database().exec("DELETE FROM case_code_days");
        for (int i = 0; i < c.reportsToday; ++i)
            database().exec("INSERT INTO emergency_reports (user_id, created_at) VALUES (1, NOW())");
        for (int n = 1; n <= c.codesStored; ++n)
            database().exec(
                "INSERT INTO emergency_reports (user_id, case_code, created_at) VALUES (1, ?, NOW() - INTERVAL 1 DAY)",
                {fmt::format("SOS-{}-{:04d}", localDate(), n)});
        EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(),
                  "SOS-" + localDate() + "-" + c.first);
    }
}

// Codes stored behind the service's back (here on reports the database dates to yesterday)
// are passed over in one step.
TEST_F(ReportTest, TakenCaseCodesArePassedOver) {
    // Inserted rows take report ids from the same sequence as real reports, and their date places
    // them outside today's count.
    auto takeCodes = [&](int from, int to) {
        for (int n = from; n <= to; ++n)
            database().exec(
                "INSERT INTO emergency_reports (user_id, case_code, created_at) VALUES (1, ?, NOW() - INTERVAL 1 DAY)",
                {fmt::format("SOS-{}-{:04d}", localDate(), n)});
    };
    // Codes 1 to 3 are taken, so the first report continues at 0004.
    takeCodes(1, 3);
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(), "SOS-" + localDate() + "-0004");

    // Two codes stored behind the service's back (taking ids 5 and 6), one of them the next
    // report's own number 0007: the report moves past every code of the day.
    takeCodes(7, 7);
    takeCodes(54, 54);
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(), "SOS-" + localDate() + "-0055");
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(), "SOS-" + localDate() + "-0056");

    // A day's base past the report's own id (as a node that had not yet seen the report's id
    // could leave it) gives no number below one: the code follows the day's codes.
    database().exec("UPDATE case_code_days SET base_report_id = base_report_id + 1000");
    // Shifting the base by 1000 would put the number below one, so the code instead follows the
    // highest code of the day: 0057.
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(), "SOS-" + localDate() + "-0057");
    // Only the four reports the service stored are dated today; the rows that hold taken codes are
    // dated yesterday.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM emergency_reports WHERE DATE(created_at) = CURDATE()"), "4");
}

// The counter table dropped behind the service's back is made again, and the report stored.
TEST_F(ReportTest, AMissingCounterTableIsMadeAgain) {
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(), "SOS-" + localDate() + "-0001");
    database().exec("DROP TABLE case_code_days");
    // After the counter table is recreated, the day continues from the stored code 0001 rather
    // than starting again at 0001.
    EXPECT_EQ(submitOk(kEmergencyPath, emergency).at("case_code").as_string(), "SOS-" + localDate() + "-0002");
}

}  // namespace
}  // namespace apitest
