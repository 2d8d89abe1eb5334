// Body retrieval: the two lists of open deceased reports, acceptance (one winner among
// racing volunteers), progress statuses, and completion with a photo (once, even when
// sent twice at the same moment), with what the reporter sees afterwards.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include "harness.hpp"
#include "overlap.hpp"
#include "store/cases.hpp"

namespace apitest {
namespace {

namespace fs = std::filesystem;

// Endpoint that returns open deceased reports for the volunteer, together with the volunteer's
// user_id and working_area.
const std::string kListPath = "/api/volunteer/body-retrieval";
// Second listing of open deceased reports. Unlike kListPath, it fills missing fields with empty
// values instead of display defaults, and it trims the working area.
const std::string kDeceasedListPath = "/api/volunteer/deceased-cases";
const std::string kAcceptPath = "/api/volunteer/body-retrieval/accept";
const std::string kStatusPath = "/api/volunteer/body-retrieval/update-status";
const std::string kCompletePath = "/api/volunteer/body-retrieval/complete";
// Plain-text refusal from the completion endpoint when the report's current status cannot be
// closed with a photo. It is also returned to every loser of a concurrent completion.
const std::string kCannotClose = "งานนี้ไม่สามารถปิดงานได้ในสถานะปัจจุบัน";
// One 409 message covers three cases: a report that is already taken, one that does not exist, and
// one that is not pending.
const std::string kAlreadyTaken = "งานนี้ถูกรับไปแล้ว หรือไม่อยู่ในสถานะรอรับงาน";
// Timeline entry written by intake: status pending, order 1, created by the user. is_current is 0
// here because every test that uses it has since added a newer current entry.
const std::string kTimelineStart = "pending|รอการรับเรื่อง|1|0|user";

// Sends only the token, with no X-User-ID header, so the request names its user only through a
// body or form field.
Headers bearer(const Account& a) { return {"Authorization: Bearer " + a.token}; }

class BodyRetrievalTest : public ServiceTest {
protected:
    // Every test starts with a reporter and one approved volunteer; volId is that volunteer's
    // record id, which differs from its user id.
    void SetUp() override {
        ServiceTest::SetUp();
        // Stops before touching the service when the base setup skipped or failed, since http()
        // and database() may be unusable then.
        if (IsSkipped() || HasFailure()) return;
        reporter = registerAndLogin(http(), {.username = "reporter"});
        vol = registerAndLogin(http(), {.username = "vol", .role = "volunteer"});
        // The spaces around the working area are kept on purpose. kListPath echoes them back
        // unchanged, while kDeceasedListPath returns the trimmed name.
        volId = addVolunteer(vol.userId, true, " เชียงใหม่ ");
    }

    // A volunteer record; offline, since body retrieval does not ask for it.
    std::int64_t addVolunteer(std::int64_t userId, bool approved, const std::string& area = "ลำปาง") {
        // is_approved and application_status are both derived from `approved`, so an unapproved
        // record reads 0/pending. The returned insertId is the volunteer_id that assignment and
        // responses refer to.
        return static_cast<std::int64_t>(
            database()
                .exec("INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online,"
                      " working_area, can_body_retrieval, created_at) VALUES (?, 'basic', ?, ?, 0, ?, 1, NOW())",
                      {userId, approved, approved ? "approved" : "pending", area})
                .insertId);
    }
    // Gives a second approved volunteer in the default area. Tests that need its volunteer_id read
    // it back from the volunteers table.
    Account approvedVolunteer(const std::string& name) {
        Account a = registerAndLogin(http(), {.username = name, .role = "volunteer"});
        addVolunteer(a.userId, true);
        return a;
    }

    // A report filed by the reporter through intake: it has its first timeline entry.
    std::int64_t fileReport(Http& client) {
        // Goes through the real intake endpoint, so the report gets its pending timeline entry and
        // an id from the database. The first report in a fresh database gets code BR-0001.
        auto r = client.multipart("/api/report/deceased",
                                  {{"user_id", std::to_string(reporter.userId)},
                                   {"animal_type", "แมว"},
                                   {"location_lat", "13.75"},
                                   {"location_lng", "100.5"},
                                   {"location_address", "ซอยอารีย์"},
                                   {"notes", "ข้างถังขยะ"}},
                                  bearer(reporter));
        EXPECT_EQ(r.status, 200) << r.body;
        // The reply's report_id is the only thing taken from the intake answer.
        return boost::json::parse(r.body).at("report_id").as_int64();
    }
    // Uses the shared client; the concurrent tests pass their own clients to the other overload.
    std::int64_t fileReport() { return fileReport(http()); }
    // A report inserted directly, in a given state.
    std::int64_t insertReport(std::optional<std::int64_t> assigned, const std::string& status) {
        // Skips intake, so the report has no case_tracking rows and updated_at stays NULL. The
        // refusal tests rely on this when they expect a trailing 0 from reportState and zero
        // tracking rows.
        return static_cast<std::int64_t>(
            database()
                .exec("INSERT INTO deceased_reports (user_id, animal_type, status, assigned_volunteer_id)"
                      " VALUES (?, 'สุนัข', ?, ?)",
                      {reporter.userId, status, assigned})
                .insertId);
    }

    Response accept(Http& client, const Account& a, std::int64_t reportId) {
        // The acceptance body carries user_id and report_id as JSON numbers, while the identity
        // headers come from a.auth().
        return client.json("POST", kAcceptPath, fmt::format(R"({{"user_id":{},"report_id":{}}})", a.userId, reportId),
                           a.auth());
    }
    Response accept(const Account& a, std::int64_t reportId) { return accept(http(), a, reportId); }
    Response setStatus(const Account& a, std::int64_t reportId, const std::string& status) {
        // No user id goes in the body, so the status endpoint identifies the caller from headers
        // only. jsonString lets the status keep spaces or odd casing exactly as given.
        return http().json("POST", kStatusPath,
                           fmt::format(R"({{"report_id":{},"status":{}}})", reportId, jsonString(status)), a.auth());
    }
    std::vector<FormPart> completionForm(const Account& a, std::int64_t reportId, const std::string& photoName,
                                         const std::string& photo) {
        // The note contains angle brackets, so the success reply shows how the service escapes it.
        // The photo part carries its contents, file name and image/jpeg type.
        return {{"user_id", std::to_string(a.userId)},
                {"report_id", std::to_string(reportId)},
                {"note", "เรียบร้อย <ok>"},
                {"completion_image", photo, photoName, "image/jpeg"}};
    }
    Response complete(Http& client, const Account& a, std::int64_t reportId, const std::string& photoName = "after.jpg",
                      const std::string& photo = "after photo") {
        // Uses bearer() rather than a.auth(), so the user is named only by the user_id form field,
        // which must match the token.
        return client.multipart(kCompletePath, completionForm(a, reportId, photoName, photo), bearer(a));
    }
    Response complete(const Account& a, std::int64_t reportId, const std::string& photoName = "after.jpg",
                      const std::string& photo = "after photo") {
        return complete(http(), a, reportId, photoName, photo);
    }

    // Reads status|assigned volunteer or 'none'|1 if updated_at is set. For example, an untouched
    // inserted pending report reads "pending|none|0", and an accepted one reads
    // "assigned|<volId>|1".
    std::string reportState(std::int64_t id) {
        return database().scalar(
            "SELECT CONCAT_WS('|', status, COALESCE(assigned_volunteer_id, 'none'), updated_at IS NOT NULL)"
            " FROM deceased_reports WHERE report_id = ?",
            {id});
    }
    // The case's timeline in writing order: status|description|order|is_current|created_by.
    std::string timeline(std::int64_t id) {
        // Entries are joined with ", " in tracking_id order, which is the order they were written.
        // Comparing the whole string therefore also checks which single entry is current.
        return database().scalar(
            "SELECT GROUP_CONCAT(CONCAT_WS('|', status, status_description, status_order, is_current, created_by)"
            " ORDER BY tracking_id SEPARATOR ', ') FROM case_tracking WHERE report_type = 'deceased' AND report_id = ?",
            {id});
    }
    // The reporter's notifications about a report: title|message|is_read|type, oldest first.
    std::string reporterNotices(std::int64_t id) {
        // Filters by the reporter and reference_id equal to the report id, with newlines between
        // notices. Notifications sent to other users about the same report are not counted.
        return database().scalar(
            "SELECT GROUP_CONCAT(CONCAT_WS('|', title, message, is_read, notification_type)"
            " ORDER BY notification_id SEPARATOR '\\n') FROM notifications WHERE user_id = ? AND reference_id = ?",
            {reporter.userId, id});
    }
    // Returns an empty list when the directory does not exist yet, which is the state before any
    // completion stored a photo.
    std::vector<std::string> storedPhotos() {
        std::vector<std::string> names;
        // The directory path is rebuilt from server().uploadsDir(), so the list covers photos from
        // every report of the test, not just one.
        if (fs::exists(server().uploadsDir() + "/body-retrieval"))
            for (const auto& e : fs::directory_iterator(server().uploadsDir() + "/body-retrieval"))
                names.push_back(e.path().filename().string());
        return names;
    }

    // The reporter files every report; vol is the default volunteer that accepts and completes
    // them.
    Account reporter, vol;
    std::int64_t volId = 0;
};

// ---------------------------------------------------------------- lists

TEST_F(BodyRetrievalTest, ListsShowOpenReportsWithTheirDisplayDefaults) {
    std::string header = "X-User-ID: " + std::to_string(vol.userId);
    // Before any report exists, the first list answers with an empty array and count 0, still
    // echoing the user and the untrimmed working area.
    auto empty = http().get(kListPath, vol.auth());
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.body,
              fmt::format(R"({{"cases":[],"count":0,"success":true,"user_id":{},"working_area":" เชียงใหม่ "}})"
                          "\n",
                          vol.userId));

    // Inserts a report with a chosen id and created_at. location_lng is lat + 86.75, so 13.5 gives
    // 100.25. The `text` value fills location_address and province, and also decides whether
    // image_url is set.
    auto insert = [&](int id, std::optional<std::string> animal, std::optional<std::string> notes,
                      std::optional<double> lat, std::optional<std::string> text, const std::string& status,
                      std::optional<std::int64_t> assigned, const std::string& createdAt) {
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, animal_type, notes, location_lat, location_lng,"
            " location_address, image_url, province, status, assigned_volunteer_id, created_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, reporter.userId, animal, notes, lat, lat ? std::optional(*lat + 86.75) : std::nullopt, text,
             text ? std::optional<std::string>("/uploads/deceased_1_1.jpg") : std::nullopt, text, status, assigned,
             createdAt});
    };
    // Empty animal type and notes, with a position and address. This is the only report the first
    // list shows, and it gets default texts there.
    insert(7, "", "", 13.5, "ลำพูน", "pending", std::nullopt, "2026-01-02 03:04:05");
    // NULL notes and position; only the second list shows it, with zeros and empty strings.
    insert(12345, "แมว", std::nullopt, std::nullopt, std::nullopt, "pending", std::nullopt, "2026-01-03 00:00:00");
    // A NULL animal type keeps this report out of both lists.
    insert(20, std::nullopt, "x", 1.0, "a", "pending", std::nullopt, "2026-01-04 00:00:00");  // no animal type
    // Assigned and completed reports (ids 21 and 22) are not open, so neither list shows them.
    insert(21, "แมว", "x", 1.0, "a", "assigned", volId, "2026-01-05 00:00:00");
    insert(22, "แมว", "x", 1.0, "a", "completed", std::nullopt, "2026-01-06 00:00:00");

    // Report 12345 (NULL notes and position) cannot be shown here; report 7 gets the defaults.
    auto list = http().get(kListPath, vol.auth());
    // The first list replaces empty animal type and notes with fixed texts. It pads case codes to
    // four digits (7 → BR-0007) and writes created_at in ISO form with a Z suffix.
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        list.body,
        fmt::format(
            R"({{"cases":[{{"animal_type":"ไม่ระบุประเภทสัตว์","assigned_volunteer_id":null,"case_code":"BR-0007",)"
            R"("created_at":"2026-01-02T03:04:05Z","image_url":"/uploads/deceased_1_1.jpg","location_address":"ลำพูน",)"
            R"("location_lat":13.5,"location_lng":100.25,"notes":"ไม่มีรายละเอียดเพิ่มเติม","report_id":7,)"
            R"("status":"pending"}}],"count":1,"success":true,"user_id":{},"working_area":" เชียงใหม่ "}})"
            "\n",
            vol.userId));

    // The second list puts report 12345 before report 7 because it is newer by created_at. It adds
    // case_type and province, and uses 0 and "" where values are NULL.
    auto deceased = http().get(kDeceasedListPath, vol.auth());
    ASSERT_EQ(deceased.status, 200) << deceased.body;
    EXPECT_EQ(deceased.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        deceased.body,
        fmt::format(R"({{"cases":[{{"animal_type":"แมว","case_code":"BR-12345","case_type":"deceased",)"
                    R"("created_at":"2026-01-03T00:00:00Z","image_url":"","location_address":"","location_lat":0,)"
                    R"("location_lng":0,"notes":"","province":"","report_id":12345,"status":"pending"}},)"
                    R"({{"animal_type":"","case_code":"BR-0007","case_type":"deceased",)"
                    R"("created_at":"2026-01-02T03:04:05Z","image_url":"/uploads/deceased_1_1.jpg",)"
                    R"("location_address":"ลำพูน","location_lat":13.5,"location_lng":100.25,"notes":"",)"
                    R"("province":"ลำพูน","report_id":7,"status":"pending"}}],"count":2,"success":true,)"
                    R"("user_id":{},"working_area":"เชียงใหม่"}})"
                    "\n",
                    vol.userId));
}

TEST_F(BodyRetrievalTest, ListsAnswerWhoMayLookAndHow) {
    // The four extra accounts cover the refusal paths: a non-volunteer, an unapproved volunteer, a
    // volunteer role with no record, and a user whose row is gone.
    Account plain = registerAndLogin(http(), {.username = "plain"});
    Account pending = registerAndLogin(http(), {.username = "pendingvol", .role = "volunteer"});
    addVolunteer(pending.userId, false);
    Account unrecorded = registerAndLogin(http(), {.username = "norecord", .role = "volunteer"});
    Account ghost = registerAndLogin(http(), {.username = "ghost", .role = "volunteer"});
    // The ghost keeps its token after its users row is deleted, so the lists must cope with a
    // valid login whose user no longer exists.
    database().exec("DELETE FROM users WHERE user_id = ?", {ghost.userId});
    std::string volText = std::to_string(vol.userId);

    // Each case gives the expected outcome of both lists. The first list refuses in plain text,
    // the second in JSON, except for wrong-method refusals, which are plain in both.
    struct Case {
        std::string what, method, query;
        Headers headers;
        long listStatus;
        std::string listMessage;  // plain text
        long deceasedStatus;
        std::string deceasedMessage;  // JSON failure
    };
    // A query user_id is accepted only if it matches the token. The second list answers 401
    // whenever the X-User-ID header is missing or unreadable, even when the query id is valid.
    const std::vector<Case> cases = {
        {"no user at all", "GET", "", {}, 401, "ไม่พบ User ID", 401, "ไม่พบ User ID"},
        {"query id alone", "GET", "?user_id=" + volText, bearer(vol), 200, "", 200, ""},
        // Only the first list falls back to the query when the header is unreadable.
        {"unreadable header, query id",
         "GET",
         "?user_id=" + volText,
         {"X-User-ID: abc", "Authorization: Bearer " + vol.token},
         200,
         "",
         401,
         "ไม่พบ User ID"},
        {"query id not a number", "GET", "?user_id=abc", bearer(vol), 400, "User ID ไม่ถูกต้อง", 401, "ไม่พบ User ID"},
        {"query id with another user's token", "GET", "?user_id=" + volText, bearer(plain), 400, "User ID ไม่ถูกต้อง", 401,
         "ไม่พบ User ID"},
        {"header id with another user's token",
         "GET",
         "",
         {"X-User-ID: " + volText, "Authorization: Bearer " + plain.token},
         401,
         "ไม่พบ User ID",
         401,
         "ไม่พบ User ID"},
        {"user that no longer exists", "GET", "", ghost.auth(), 404, "ไม่พบข้อมูลผู้ใช้งาน", 403, "บัญชีนี้ไม่ใช่อาสาสมัคร"},
        {"not a volunteer", "GET", "", plain.auth(), 403, "บัญชีนี้ไม่ใช่อาสาสมัคร", 403, "บัญชีนี้ไม่ใช่อาสาสมัคร"},
        {"volunteer without a record", "GET", "", unrecorded.auth(), 404, "ไม่พบข้อมูลอาสาสมัคร", 404,
         "ไม่พบข้อมูลพื้นที่ของอาสาสมัคร"},
        {"volunteer not yet approved", "GET", "", pending.auth(), 403, "อาสาสมัครยังไม่ได้รับการอนุมัติ", 404,
         "ไม่พบข้อมูลพื้นที่ของอาสาสมัคร"},
        {"wrong method", "POST", "", vol.auth(), 405, "Method not allowed", 405, "Method not allowed"},
    };
    // The same request goes to both lists in turn, so their different refusal codes for one caller
    // show up side by side under one trace.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = http().request(c.method, kListPath + c.query, c.headers);
        // Success is checked only through the echoed user_id, which must be the volunteer named by
        // the query, not the token owner's reading of it.
        if (c.listStatus == 200) {
            ASSERT_EQ(list.status, 200) << list.body;
            EXPECT_EQ(boost::json::parse(list.body).at("user_id").as_int64(), vol.userId);
        } else {
            expectPlainError(list, c.listStatus, c.listMessage);
        }
        auto deceased = http().request(c.method, kDeceasedListPath + c.query, c.headers);
        if (c.deceasedStatus == 200) {
            ASSERT_EQ(deceased.status, 200) << deceased.body;
            EXPECT_EQ(boost::json::parse(deceased.body).at("user_id").as_int64(), vol.userId);
        } else if (c.method != "GET") {
            expectPlainError(deceased, c.deceasedStatus, c.deceasedMessage);
        } else {
            expectJsonFailure(deceased, c.deceasedStatus, c.deceasedMessage);
        }
    }
}

// ---------------------------------------------------------------- acceptance

TEST_F(BodyRetrievalTest, AcceptanceAssignsTheReportAndTellsTheReporter) {
    // Filed through intake, so the timeline already has the pending entry that acceptance must
    // demote.
    std::int64_t id = fileReport();
    auto r = accept(vol, id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // volunteer_id in the reply is the volunteer record id (volId), while user_id is the account
    // id.
    EXPECT_EQ(r.body, fmt::format(R"({{"message":"รับงานเรียบร้อยแล้ว","report_id":{},"status":"accepted",)"
                                  R"("success":true,"user_id":{},"volunteer_id":{}}})"
                                  "\n",
                                  id, vol.userId, volId));
    // Acceptance sets the report to assigned, records the volunteer and touches updated_at.
    EXPECT_EQ(reportState(id), fmt::format("assigned|{}|1", volId));
    // The intake entry is no longer current, and the accepted entry is current with order 1,
    // created by the volunteer.
    EXPECT_EQ(timeline(id), kTimelineStart + ", accepted|รับเคสแล้ว|1|1|volunteer");
    EXPECT_EQ(reporterNotices(id), "✅ มีอาสาสมัครรับงานแล้ว|เคส BR-0001 มีอาสาสมัครรับงานแล้ว สามารถติดตามสถานะได้|0|system");
    // Acceptance writes no case_assignments row; the assignment lives only in deceased_reports.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM case_assignments"), "0");

    // What the reporter's app shows.
    auto tracking = boost::json::parse(http().get(fmt::format("/api/tracking?report_id={}&type=deceased", id)).body);
    EXPECT_EQ(tracking.at("current").at("status").as_string(), "accepted");
    EXPECT_EQ(tracking.at("volunteer").at("volunteer_id").as_int64(), volId);
    auto notices = boost::json::parse(
        http().get(fmt::format("/api/notifications?user_id={}", reporter.userId), bearer(reporter)).body);
    ASSERT_EQ(notices.as_array().size(), 1u);
    EXPECT_EQ(notices.at(0).at("title").as_string(), "✅ มีอาสาสมัครรับงานแล้ว");

    // A taken report is gone from the lists and cannot be taken again.
    EXPECT_EQ(boost::json::parse(http().get(kListPath, vol.auth()).body).at("count").as_int64(), 0);
    // A second approved volunteer is refused with 409. The state, assignment and timeline stay
    // exactly as the first acceptance left them.
    Account other = approvedVolunteer("other");
    expectPlainError(accept(other, id), 409, kAlreadyTaken);
    EXPECT_EQ(reportState(id), fmt::format("assigned|{}|1", volId));
    EXPECT_EQ(timeline(id), kTimelineStart + ", accepted|รับเคสแล้ว|1|1|volunteer");

    // case_id names the report when report_id is 0.
    std::int64_t second = insertReport(std::nullopt, "pending");
    // With report_id 0 the endpoint takes the report from case_id. The reply's report_id shows
    // which report was taken.
    auto byCase =
        http().json("POST", kAcceptPath,
                    fmt::format(R"({{"user_id":{},"report_id":0,"case_id":{}}})", other.userId, second), other.auth());
    ASSERT_EQ(byCase.status, 200) << byCase.body;
    EXPECT_EQ(boost::json::parse(byCase.body).at("report_id").as_int64(), second);
    EXPECT_EQ(timeline(second), "accepted|รับเคสแล้ว|1|1|volunteer");
}

TEST_F(BodyRetrievalTest, AcceptanceRefusals) {
    // Same kinds of refusal accounts as the list test, now checked against acceptance.
    Account plain = registerAndLogin(http(), {.username = "plain"});
    Account pending = registerAndLogin(http(), {.username = "pendingvol", .role = "volunteer"});
    addVolunteer(pending.userId, false);
    Account unrecorded = registerAndLogin(http(), {.username = "norecord", .role = "volunteer"});
    Account ghost = registerAndLogin(http(), {.username = "ghost", .role = "volunteer"});
    database().exec("DELETE FROM users WHERE user_id = ?", {ghost.userId});
    // One open report that every refusal names, and one completed report, which must be refused
    // like a taken one.
    std::int64_t open = insertReport(std::nullopt, "pending");
    std::int64_t done = insertReport(std::nullopt, "completed");
    auto body = [](const Account& a, std::int64_t reportId) {
        return fmt::format(R"({{"user_id":{},"report_id":{}}})", a.userId, reportId);
    };
    // Shared message for missing ids, a non-positive report id and a user_id that does not match
    // the token.
    const std::string kBadIds = "ข้อมูล user_id หรือ report_id ไม่ถูกต้อง";

    struct Case {
        std::string what, method, body;
        Headers headers;
        long status;
        std::string message;
    };
    // Ids sent as JSON strings fail decoding like malformed JSON. A negative report_id is refused
    // even with a case_id, because case_id is only consulted when report_id is 0. A missing report
    // and a completed report both give 409 kAlreadyTaken.
    const std::vector<Case> cases = {
        {"wrong method", "GET", "", vol.auth(), 405, "Method not allowed"},
        {"not JSON", "POST", "user_id=1", vol.auth(), 400, "ข้อมูล JSON ไม่ถูกต้อง"},
        {"id as text", "POST", R"({"user_id":"1","report_id":1})", vol.auth(), 400, "ข้อมูล JSON ไม่ถูกต้อง"},
        {"no user", "POST", fmt::format(R"({{"report_id":{}}})", open), vol.auth(), 400, kBadIds},
        {"no report", "POST", fmt::format(R"({{"user_id":{}}})", vol.userId), vol.auth(), 400, kBadIds},
        {"negative report id beside a case id", "POST",
         fmt::format(R"({{"user_id":{},"report_id":-1,"case_id":{}}})", vol.userId, open), vol.auth(), 400, kBadIds},
        {"another user's token", "POST", body(vol, open), bearer(plain), 400, kBadIds},
        {"user that no longer exists", "POST", body(ghost, open), ghost.auth(), 404, "ไม่พบข้อมูลผู้ใช้งาน"},
        {"not a volunteer", "POST", body(plain, open), plain.auth(), 403, "บัญชีนี้ไม่ใช่อาสาสมัคร"},
        {"volunteer without a record", "POST", body(unrecorded, open), unrecorded.auth(), 404, "ไม่พบข้อมูลอาสาสมัคร"},
        {"volunteer not yet approved", "POST", body(pending, open), pending.auth(), 403, "อาสาสมัครยังไม่ได้รับการอนุมัติ"},
        {"no such report", "POST", body(vol, 999), vol.auth(), 409, kAlreadyTaken},
        {"completed report", "POST", body(vol, done), vol.auth(), 409, kAlreadyTaken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectPlainError(http().request(c.method, kAcceptPath, c.headers, c.body), c.status, c.message);
    }
    // None of the refusals may change either report, add a timeline entry or send a notification.
    EXPECT_EQ(reportState(open), "pending|none|0");
    EXPECT_EQ(reportState(done), "completed|none|0");
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM case_tracking"), "0");
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM notifications"), "0");
}

// Many volunteers press "accept" on the same report at the same instant: the database
// lets exactly one of them take it, and only that one writes the timeline and notifies.
// The test holds the report's row until every request waits at the taking update.
TEST_F(BodyRetrievalTest, ConcurrentAcceptancesHaveOneWinnerPerReport) {
    // Twenty volunteers race for each report; the server is restarted with room for that many
    // overlapping requests.
    constexpr int kVolunteers = 20;
    ASSERT_TRUE(startServer(roomForOverlap(kVolunteers)).ready());
    constexpr int kReports = 4;
    std::vector<Account> volunteers;
    // All racers are approved volunteers, so the only thing that can separate them is the taking
    // update itself.
    for (int i = 0; i < kVolunteers; ++i) volunteers.push_back(approvedVolunteer("racer" + std::to_string(i)));

    for (int round = 0; round < kReports; ++round) {
        SCOPED_TRACE(round);
        std::int64_t id = fileReport();
        // overlapAt holds the report row with SELECT ... FOR UPDATE until all requests wait at the
        // assigning UPDATE, then releases them. Each request uses its own Http client so that they
        // really run at once.
        std::vector<Response> replies =
            overlapAt(database(), "SELECT report_id FROM deceased_reports WHERE report_id = ? FOR UPDATE", {id},
                      "UPDATE deceased_reports SET assigned_volunteer_id", kVolunteers, [&](int i) {
                          Http client(server());
                          return accept(client, volunteers[i], id);
                      });

        // Exactly one reply may be 200; every other reply must be the 409 kAlreadyTaken refusal,
        // not some other error.
        int winner = -1;
        for (int i = 0; i < kVolunteers; ++i) {
            if (replies[i].status == 200) {
                EXPECT_EQ(winner, -1) << "second winner " << i;
                winner = i;
            } else {
                expectPlainError(replies[i], 409, kAlreadyTaken);
            }
        }
        ASSERT_NE(winner, -1);
        // The winner's reply names its own volunteer record, checked against the volunteers table
        // by user id.
        std::int64_t winnerVolunteer = boost::json::parse(replies[winner].body).at("volunteer_id").as_int64();
        EXPECT_EQ(
            database().scalar("SELECT volunteer_id FROM volunteers WHERE user_id = ?", {volunteers[winner].userId}),
            std::to_string(winnerVolunteer));
        // Only the winner's write is visible: one assignment, one accepted timeline entry and one
        // notification.
        EXPECT_EQ(reportState(id), fmt::format("assigned|{}|1", winnerVolunteer));
        EXPECT_EQ(timeline(id), kTimelineStart + ", accepted|รับเคสแล้ว|1|1|volunteer");
        // The case code pads the id to four digits, like the server does for the ids reached in
        // this test.
        EXPECT_EQ(reporterNotices(id), fmt::format("✅ มีอาสาสมัครรับงานแล้ว|เคส BR-{:04d} มีอาสาสมัครรับงานแล้ว "
                                                   "สามารถติดตามสถานะได้|0|system",
                                                   id));
    }
    // No round of the race wrote a case_assignments row.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM case_assignments"), "0");
}

// ---------------------------------------------------------------- progress

TEST_F(BodyRetrievalTest, ProgressFollowsTheStatusTableInAnyLetterCase) {
    std::int64_t id = fileReport();
    ASSERT_EQ(accept(vol, id).status, 200);

    struct Step {
        std::string sent, status, description;
        int order;
    };
    // Statuses are sent in mixed case and stored lowercased. Each has a fixed description and
    // order (arriving 2, arrived 3, collected 4, accepted 1, completed 5). Going backwards, for
    // example from arrived to arriving or from collected to accepted, is allowed.
    const std::vector<Step> steps = {
        {"Arriving", "arriving", "กำลังเดินทาง", 2}, {"ARRIVED", "arrived", "ถึงจุดเกิดเหตุ", 3},
        {"arriving", "arriving", "กำลังเดินทาง", 2}, {"Collected", "collected", "เก็บกู้ซากแล้ว", 4},
        {"accepted", "accepted", "รับเคสแล้ว", 1},   {"COMPLETED", "completed", "เสร็จสิ้น", 5},
    };
    // The expected timeline so far is the intake entry and the accepted entry, both already
    // non-current; each step appends one more entry.
    std::string expectedTimeline = kTimelineStart + ", accepted|รับเคสแล้ว|1|0|volunteer";
    for (const Step& s : steps) {
        SCOPED_TRACE(s.sent);
        auto r = setStatus(vol, id, s.sent);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        // The reply returns the lowercased status and the report's case code.
        EXPECT_EQ(r.body, R"({"case_code":"BR-0001","message":"อัปเดตสถานะสำเร็จ","status":")" + s.status +
                              R"(","success":true})" + "\n");
        EXPECT_EQ(reportState(id), fmt::format("{}|{}|1", s.status, volId));
        // After each step exactly one entry is current, and it is the one just written.
        EXPECT_EQ(database().scalar("SELECT CONCAT_WS('|', status, status_description, status_order, created_by)"
                                    " FROM case_tracking WHERE report_id = ? AND report_type = 'deceased'"
                                    " AND is_current = 1",
                                    {id}),
                  fmt::format("{}|{}|{}|volunteer", s.status, s.description, s.order));
        expectedTimeline += fmt::format(", {}|{}|{}|0|volunteer", s.status, s.description, s.order);
    }
    // Flips is_current of the last appended entry from 0 to 1. The index is the length minus the
    // length of "0|volunteer", so "...|5|0|volunteer" becomes "...|5|1|volunteer".
    expectedTimeline.replace(expectedTimeline.size() - std::string("0|volunteer").size(), 1, "1");
    EXPECT_EQ(timeline(id), expectedTimeline);

    // Only completion tells the reporter, whatever its letter case.
    EXPECT_EQ(reporterNotices(id),
              "✅ มีอาสาสมัครรับงานแล้ว|เคส BR-0001 มีอาสาสมัครรับงานแล้ว สามารถติดตามสถานะได้|0|system\n"
              "งานเก็บกู้เสร็จสิ้น|เคส BR-0001 : อาสาสมัครเก็บกู้ซากสัตว์เรียบร้อยแล้ว|0|system");
    // Completed without a photo: the photo completion is refused now.
    expectPlainError(complete(vol, id), 409, kCannotClose);

    // Ids of five digits appear in full.
    database().exec(
        "INSERT INTO deceased_reports (report_id, user_id, animal_type, status, assigned_volunteer_id)"
        " VALUES (12345, ?, 'แมว', 'assigned', ?)",
        {reporter.userId, volId});
    auto big = setStatus(vol, 12345, "arriving");
    // 12345 is shown in full rather than cut to four digits.
    EXPECT_EQ(boost::json::parse(big.body).at("case_code").as_string(), "BR-12345");
}

TEST_F(BodyRetrievalTest, ProgressRefusalsAreJson) {
    // Same refusal accounts as before, plus a report assigned to another volunteer and an
    // unassigned open one.
    Account plain = registerAndLogin(http(), {.username = "plain"});
    Account pending = registerAndLogin(http(), {.username = "pendingvol", .role = "volunteer"});
    addVolunteer(pending.userId, false);
    Account other = approvedVolunteer("other");
    std::int64_t otherVolId =
        std::stoll(database().scalar("SELECT volunteer_id FROM volunteers WHERE user_id = ?", {other.userId}));
    std::int64_t mine = insertReport(volId, "assigned");
    std::int64_t theirs = insertReport(otherVolId, "assigned");
    std::int64_t open = insertReport(std::nullopt, "pending");
    auto body = [](std::int64_t id, const std::string& status) {
        return fmt::format(R"({{"report_id":{},"status":{}}})", id, jsonString(status));
    };

    struct Case {
        std::string what, method, body;
        Headers headers;
        long status;
        std::string message;
    };
    // All refusals here are JSON. A mismatched X-User-ID and token gives 401. The status must be
    // in the table after lowercasing, with no trimming, so " arriving" fails. in_progress and
    // pending are refused even though they are statuses elsewhere.
    const std::vector<Case> cases = {
        {"wrong method", "GET", "", vol.auth(), 405, "Method not allowed"},
        {"no user", "POST", body(mine, "arriving"), {}, 401, "ไม่พบ User ID"},
        {"another user's token",
         "POST",
         body(mine, "arriving"),
         {"X-User-ID: " + std::to_string(vol.userId), "Authorization: Bearer " + plain.token},
         401,
         "ไม่พบ User ID"},
        {"not a volunteer", "POST", body(mine, "arriving"), plain.auth(), 403, "บัญชีนี้ไม่ใช่อาสาสมัคร"},
        {"volunteer not yet approved", "POST", body(mine, "arriving"), pending.auth(), 404, "ไม่พบข้อมูลอาสาสมัคร"},
        {"not JSON", "POST", "{", vol.auth(), 400, "ข้อมูลไม่ถูกต้อง"},
        {"no report id", "POST", R"({"status":"arriving"})", vol.auth(), 400, "ไม่พบ report_id"},
        {"emergency-only status", "POST", body(mine, "in_progress"), vol.auth(), 400, "สถานะไม่ถูกต้อง"},
        {"pending", "POST", body(mine, "pending"), vol.auth(), 400, "สถานะไม่ถูกต้อง"},
        {"status with a space", "POST", body(mine, " arriving"), vol.auth(), 400, "สถานะไม่ถูกต้อง"},
        {"no such report", "POST", body(999, "arriving"), vol.auth(), 404, "ไม่พบเคสนี้"},
        {"another volunteer's report", "POST", body(theirs, "arriving"), vol.auth(), 403, "คุณไม่ใช่ผู้รับผิดชอบเคสนี้"},
        {"unassigned report", "POST", body(open, "arriving"), vol.auth(), 403, "คุณไม่ใช่ผู้รับผิดชอบเคสนี้"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectJsonFailure(http().request(c.method, kStatusPath, c.headers, c.body), c.status, c.message);
    }
    // None of the refusals touched any report or wrote a timeline entry.
    EXPECT_EQ(reportState(mine), fmt::format("assigned|{}|0", volId));
    EXPECT_EQ(reportState(theirs), fmt::format("assigned|{}|0", otherVolId));
    EXPECT_EQ(reportState(open), "pending|none|0");
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM case_tracking"), "0");
}

// ---------------------------------------------------------------- completion

TEST_F(BodyRetrievalTest, CompletionStoresThePhotoAndClosesTheCase) {
    std::int64_t id = fileReport();
    ASSERT_EQ(accept(vol, id).status, 200);
    // Only "assigned" and "collected" may be closed with a photo.
    ASSERT_EQ(setStatus(vol, id, "arrived").status, 200);
    expectPlainError(complete(vol, id), 409, kCannotClose);
    // Moving to collected makes the report closable with a photo.
    ASSERT_EQ(setStatus(vol, id, "collected").status, 200);

    // The photo name's extension keeps its letter case in the stored name.
    auto r = complete(vol, id, "IMG_1.PNG", "after-photo-bytes");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    std::string url(boost::json::parse(r.body).at("image_url").as_string());
    // The stored name embeds the server's clock second. The test reads its clock afterwards, so it
    // also accepts the previous second.
    std::time_t now = std::time(nullptr);
    EXPECT_TRUE(url == fmt::format("/uploads/body-retrieval/body_retrieval_{}_{}.PNG", id, now) ||
                url == fmt::format("/uploads/body-retrieval/body_retrieval_{}_{}.PNG", id, now - 1))
        << url;
    EXPECT_EQ(r.body,
              fmt::format(R"({{"image_url":"{}","message":"ส่งงานเรียบร้อยแล้ว","note":"เรียบร้อย \u003cok\u003e",)"
                          R"("report_id":{},"status":"completed","success":true,"user_id":{},"volunteer_id":{}}})"
                          "\n",
                          url, id, vol.userId, volId));
    // The file sits under the work directory at the returned URL, and the same URL is served back
    // over HTTP with the same bytes.
    EXPECT_EQ(readFile(server().workDir() + url), "after-photo-bytes");
    auto served = http().get(url);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "after-photo-bytes");

    // A photo completion appends a completed entry after collected and leaves it current.
    EXPECT_EQ(reportState(id), fmt::format("completed|{}|1", volId));
    EXPECT_EQ(timeline(id), kTimelineStart +
                                ", accepted|รับเคสแล้ว|1|0|volunteer, arrived|ถึงจุดเกิดเหตุ|3|0|volunteer,"
                                " collected|เก็บกู้ซากแล้ว|4|0|volunteer, completed|เสร็จสิ้น|5|1|volunteer");
    // The completion notice here differs from the one sent by the status endpoint in both title
    // and message.
    EXPECT_EQ(reporterNotices(id),
              "✅ มีอาสาสมัครรับงานแล้ว|เคส BR-0001 มีอาสาสมัครรับงานแล้ว สามารถติดตามสถานะได้|0|system\n"
              "🎉 งานจัดการซากสัตว์เสร็จสิ้น|เคส BR-0001 ดำเนินการเสร็จสิ้นแล้ว สามารถตรวจสอบรายละเอียดได้|0|system");
    // The completion photo is not written into deceased_reports.image_url, which keeps the intake
    // photo.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM deceased_reports WHERE image_url LIKE '%body-retrieval%'"), "0");

    auto tracking = boost::json::parse(http().get(fmt::format("/api/tracking?report_id={}&type=deceased", id)).body);
    EXPECT_EQ(tracking.at("current").at("status").as_string(), "completed");
    EXPECT_EQ(tracking.at("current").at("description").as_string(), "เสร็จสิ้น");
    auto notices = boost::json::parse(
        http().get(fmt::format("/api/notifications?user_id={}", reporter.userId), bearer(reporter)).body);
    // Titles are compared as a set, so the order in which the notifications endpoint returns them
    // does not matter.
    std::set<std::string> titles;
    for (const auto& n : notices.as_array()) titles.insert(std::string(n.at("title").as_string()));
    EXPECT_EQ(titles, (std::set<std::string>{"✅ มีอาสาสมัครรับงานแล้ว", "🎉 งานจัดการซากสัตว์เสร็จสิ้น"}));

    // Closed once: a second photo is refused and stores nothing.
    expectPlainError(complete(vol, id), 409, kCannotClose);
    EXPECT_EQ(storedPhotos().size(), 1u);
}

TEST_F(BodyRetrievalTest, PhotoKeepsOnlyAnImageExtension) {
    // Each pair maps an uploaded name to the extension the stored name must end with. Non-image
    // extensions and missing or empty extensions fall back to .jpg. The last image extension is
    // kept with its case, so a.b.webp gives .webp and x.JpEg gives .JpEg.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"IMG_1.PNG", ".PNG"}, {"photo", ".jpg"},        {"page.html", ".jpg"}, {"a.b.webp", ".webp"},
        {"x.JpEg", ".JpEg"},   {"shot.jpg.exe", ".jpg"}, {"trailing.", ".jpg"},
    };
    for (const auto& [name, ext] : names) {
        SCOPED_TRACE(name);
        // A fresh assigned report for each name, because a completed report cannot take another
        // photo.
        std::int64_t id = insertReport(volId, "assigned");
        auto r = complete(vol, id, name);
        ASSERT_EQ(r.status, 200) << r.body;
        std::string url(boost::json::parse(r.body).at("image_url").as_string());
        EXPECT_TRUE(url.starts_with(fmt::format("/uploads/body-retrieval/body_retrieval_{}_", id))) << url;
        EXPECT_TRUE(url.ends_with(ext)) << url;
        // The only dot in the URL is the extension's, so no part of the uploaded name reaches the
        // stored name.
        EXPECT_EQ(url.find('.'), url.size() - ext.size()) << url;
    }
}

// A photo whose name is taken (another completion of the report within the same second)
// gets a numbered name instead of replacing the earlier file.
TEST_F(BodyRetrievalTest, PhotoNeverReplacesAnEarlierFile) {
    // Every name the server could pick for seconds now-1 to now+5 already exists before the
    // completion runs.
    std::int64_t id = insertReport(volId, "assigned");
    std::string dir = server().uploadsDir() + "/body-retrieval";
    fs::create_directories(dir);
    long now = static_cast<long>(std::time(nullptr));
    for (long s = now - 1; s <= now + 5; ++s)
        writeFile(fmt::format("{}/body_retrieval_{}_{}.jpg", dir, id, s), "earlier photo");

    auto r = complete(vol, id, "after.jpg", "new photo");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string url(boost::json::parse(r.body).at("image_url").as_string());
    // A taken name gets the suffix _2, not a replacement. For example, body_retrieval_3_100.jpg
    // being taken gives body_retrieval_3_100_2.jpg.
    ASSERT_TRUE(url.ends_with("_2.jpg")) << url;
    EXPECT_EQ(readFile(server().workDir() + url), "new photo");
    // Strips "_2" to get back the earlier name, whose file must still hold the earlier bytes.
    std::string earlier = url.substr(0, url.size() - std::string("_2.jpg").size()) + ".jpg";
    EXPECT_EQ(readFile(server().workDir() + earlier), "earlier photo");
}

TEST_F(BodyRetrievalTest, CompletionRefusalsStoreNothing) {
    Account plain = registerAndLogin(http(), {.username = "plain"});
    Account pending = registerAndLogin(http(), {.username = "pendingvol", .role = "volunteer"});
    addVolunteer(pending.userId, false);
    Account other = approvedVolunteer("other");
    std::int64_t otherVolId =
        std::stoll(database().scalar("SELECT volunteer_id FROM volunteers WHERE user_id = ?", {other.userId}));
    std::int64_t mine = insertReport(volId, "assigned");
    std::int64_t theirs = insertReport(otherVolId, "assigned");
    std::int64_t open = insertReport(std::nullopt, "pending");
    std::int64_t done = insertReport(volId, "completed");
    std::string volText = std::to_string(vol.userId);
    // Builds the completion form with user_id and report_id as raw strings, so padded or
    // non-numeric ids can be sent. The photo part is optional.
    auto form = [&](const std::string& user, const std::string& report, bool photo = true) {
        std::vector<FormPart> parts = {{"user_id", user}, {"report_id", report}};
        if (photo) parts.push_back({"completion_image", "photo", "after.jpg", "image/jpeg"});
        return parts;
    };

    struct Case {
        std::string what;
        std::vector<FormPart> parts;
        Headers headers;
        long status;
        std::string message;
    };
    // A leading space in user_id is refused, not trimmed. report_id 0 and "abc" are invalid. A
    // report not assigned to this volunteer gives 403, and a completed one gives 409 kCannotClose.
    const std::vector<Case> cases = {
        {"user id with a leading space", form(" " + volText, std::to_string(mine)), bearer(vol), 400,
         "user_id ไม่ถูกต้อง"},
        {"another user's token", form(volText, std::to_string(mine)), bearer(plain), 400, "user_id ไม่ถูกต้อง"},
        {"report id not a number", form(volText, "abc"), bearer(vol), 400, "report_id ไม่ถูกต้อง"},
        {"report id zero", form(volText, "0"), bearer(vol), 400, "report_id ไม่ถูกต้อง"},
        {"not a volunteer", form(std::to_string(plain.userId), std::to_string(mine)), bearer(plain), 403,
         "บัญชีนี้ไม่ใช่อาสาสมัคร"},
        {"volunteer not yet approved", form(std::to_string(pending.userId), std::to_string(mine)), bearer(pending), 403,
         "อาสาสมัครยังไม่ได้รับการอนุมัติ"},
        {"no photo", form(volText, std::to_string(mine), false), bearer(vol), 400, "กรุณาแนบรูปภาพหลังปฏิบัติงาน"},
        {"no such report", form(volText, "999"), bearer(vol), 404, "ไม่พบงาน"},
        {"another volunteer's report", form(volText, std::to_string(theirs)), bearer(vol), 403,
         "อาสาสมัครคนนี้ไม่ได้รับงานนี้"},
        {"unassigned report", form(volText, std::to_string(open)), bearer(vol), 403, "อาสาสมัครคนนี้ไม่ได้รับงานนี้"},
        {"completed report", form(volText, std::to_string(done)), bearer(vol), 409, kCannotClose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectPlainError(http().multipart(kCompletePath, c.parts, c.headers), c.status, c.message);
    }
    // Wrong-method and non-multipart refusals are also plain text; the second one includes the
    // multipart parser's reason.
    expectPlainError(http().get(kCompletePath, vol.auth()), 405, "Method not allowed");
    expectPlainError(http().json("POST", kCompletePath, "{}", vol.auth()), 400,
                     "ข้อมูล multipart ไม่ถูกต้อง: request Content-Type isn't multipart/form-data");

    // No refusal left a photo on disk, changed the report, wrote a timeline entry or sent a
    // notification.
    EXPECT_TRUE(storedPhotos().empty());
    EXPECT_EQ(reportState(mine), fmt::format("assigned|{}|0", volId));
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM case_tracking"), "0");
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM notifications"), "0");
}

// The same completion sent several times at once (a double tap, a retry): the report is
// closed once, with one timeline entry and one notification; every other request is refused.
// A transaction of the test holds the report row until every request has passed its early
// status check and waits at the closing update, so the requests truly overlap there.
TEST_F(BodyRetrievalTest, ConcurrentCompletionsCloseTheReportOnce) {
    // Eight identical completions race per report over three rounds; the server is restarted with
    // room for them to overlap.
    constexpr int kRequests = 8;
    ASSERT_TRUE(startServer(roomForOverlap(kRequests)).ready());
    constexpr int kReports = 3;
    for (int round = 0; round < kReports; ++round) {
        SCOPED_TRACE(round);
        std::int64_t id = fileReport();
        // Acceptance leaves the report assigned, which is a closable status.
        ASSERT_EQ(accept(vol, id).status, 200);
        // The test holds the report row until every request has passed the status check and waits
        // at the completing UPDATE. Each request sends distinct photo bytes so that files can be
        // traced back to requests.
        std::vector<Response> replies =
            overlapAt(database(), "SELECT status FROM deceased_reports WHERE report_id = ? FOR UPDATE", {id},
                      "UPDATE deceased_reports SET status = 'completed'", kRequests, [&](int i) {
                          Http client(server());
                          return complete(client, vol, id, "after.jpg", "photo " + std::to_string(i));
                      });

        // Exactly one request may succeed; all the others must get the kCannotClose refusal.
        int winner = -1;
        for (int i = 0; i < kRequests; ++i) {
            if (replies[i].status == 200) {
                EXPECT_EQ(winner, -1) << "second success " << i;
                winner = i;
            } else {
                expectPlainError(replies[i], 409, kCannotClose);
            }
        }
        ASSERT_NE(winner, -1);
        std::string url(boost::json::parse(replies[winner].body).at("image_url").as_string());
        // The winner's URL holds the winner's own photo, not one written by a loser.
        EXPECT_EQ(readFile(server().workDir() + url), "photo " + std::to_string(winner));
        EXPECT_EQ(reportState(id), fmt::format("completed|{}|1", volId));
        EXPECT_EQ(timeline(id), kTimelineStart + ", accepted|รับเคสแล้ว|1|0|volunteer, completed|เสร็จสิ้น|5|1|volunteer");
        // The completion notice was sent exactly once for this report.
        EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM notifications WHERE user_id = ? AND reference_id = ?"
                                    " AND title = '🎉 งานจัดการซากสัตว์เสร็จสิ้น'",
                                    {reporter.userId, id}),
                  "1");
        // Every request stored its photo before the refusal, none replacing another, and
        // every photo stays.
        std::vector<std::string> contents;
        // Earlier rounds' photos stay in the same directory, so only names with this report's
        // prefix are read.
        for (const std::string& name : storedPhotos())
            if (name.starts_with(fmt::format("body_retrieval_{}_", id)))
                contents.push_back(readFile(server().uploadsDir() + "/body-retrieval/" + name));
        // After sorting, the contents must equal "photo 0" to "photo 7": each request's photo is
        // stored exactly once, and none was overwritten or removed.
        std::sort(contents.begin(), contents.end());
        std::vector<std::string> sent;
        for (int i = 0; i < kRequests; ++i) sent.push_back("photo " + std::to_string(i));
        EXPECT_EQ(contents, sent);
    }
}

}  // namespace
}  // namespace apitest
