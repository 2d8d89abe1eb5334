// The whole road of a case through the HTTP API only: accounts, a volunteer's application
// and approval, an emergency case and a deceased case from report to review, and what the
// reporter and the volunteer see along the way.
#include <boost/json.hpp>
#include <map>

#include "harness.hpp"

namespace apitest {
namespace {

namespace js = boost::json;

// Parses the reply body as JSON and returns its object, or an empty object when the JSON is an
// array or scalar, so a later at() fails as a missing key. A body that is not JSON at all makes
// js::parse throw.
js::object object(const Response& r) {
    js::value v = js::parse(r.body);
    return v.is_object() ? v.as_object() : js::object{};
}

// The statuses of a timeline reply, oldest position first.
std::vector<std::string> timeline(const js::object& tracking) {
    // Takes the "status" of each "history" entry in array order. A reply without "history", or an
    // entry without "status", throws from at().
    std::vector<std::string> out;
    for (const auto& e : tracking.at("history").as_array()) out.emplace_back(e.at("status").as_string());
    return out;
}

// Lists the account's notifications using its own token and collects their titles in reply order.
// A non-array body gives an empty list, and the EXPECT has already logged the status and body.
std::vector<std::string> notificationTitles(Http& http, const Account& who) {
    Response r = http.get("/api/notifications?user_id=" + std::to_string(who.userId), who.auth());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> titles;
    js::value v = js::parse(r.body);
    if (v.is_array())
        for (const auto& n : v.as_array()) titles.emplace_back(n.at("title").as_string());
    return titles;
}

// Counts exact matches, so each notification with a repeated title counts on its own; four status
// updates give 4.
long countOf(const std::vector<std::string>& items, const std::string& item) {
    return std::count(items.begin(), items.end(), item);
}

// Before each test this fixture sets up three accounts: a reporter, a volunteer and an admin. The
// volunteer has applied, has been approved by the admin and is online, so every case filed in a
// test has exactly one eligible volunteer.
class RoadTest : public ServiceTest {
protected:
    // The base SetUp runs first. If it skipped or failed, this returns before any request is made.
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        reporter = registerAndLogin(http(), {.username = "reporter"});
        volunteer = registerAndLogin(http(), {.username = "rescuer", .role = "volunteer"});
        // The admin is created through the database and then logged in over HTTP; the other two
        // accounts register over HTTP.
        admin = createAdminAndLogin(database(), http(), "admin1");
        // An empty token means registration or login failed. Stopping here keeps the tests from
        // sending requests with an empty bearer token.
        ASSERT_FALSE(reporter.token.empty());
        ASSERT_FALSE(volunteer.token.empty());
        ASSERT_FALSE(admin.token.empty());

        // Apply, get approved, go online.
        Response applied = http().json("POST", "/api/volunteer/register",
                                       R"({"id_card_image":"/uploads/id.jpg","working_area":"เชียงใหม่",)"
                                       R"("experience_years":2,"can_emergency":true,"can_body_retrieval":true})",
                                       volunteer.auth());
        ASSERT_EQ(applied.status, 200) << applied.body;
        // The volunteer id from the application differs from the account's userId. Reviews name
        // volunteerId, while the history query and the body-retrieval forms name userId, so the
        // fixture keeps both.
        volunteerId = object(applied).at("volunteer_id").as_int64();

        // Only this approval step makes the volunteer eligible for cases. The emergency test
        // counts on it when it expects one created notification.
        Response approved = http().json("POST", "/api/admin/volunteers/approve",
                                        R"({"volunteer_id":)" + std::to_string(volunteerId) + "}", admin.auth());
        ASSERT_EQ(approved.status, 200) << approved.body;

        // The fixture calls this once and requires the reply to report online as true.
        Response online = http().request("POST", "/api/volunteer/toggle-online", volunteer.auth());
        ASSERT_EQ(online.status, 200) << online.body;
        ASSERT_TRUE(object(online).at("is_online").as_bool());
    }

    // The timeline as the reader's app shows it (with the reader's token).
    js::object tracking(std::int64_t reportId, const std::string& type, const Account& reader) {
        // The bearer header is built from the reader's token. "type" picks which kind's timeline
        // answers, because emergency and deceased reports can share a number.
        Response r = http().get("/api/tracking?report_id=" + std::to_string(reportId) + "&type=" + type,
                                {"Authorization: Bearer " + reader.token});
        EXPECT_EQ(r.status, 200) << r.body;
        return object(r);
    }

    // Files a report ("emergency" or "deceased") with a photo for the account; the reply's object.
    js::object fileReport(const Account& who, const std::string& kind) {
        // An emergency form has injury type, severity and province. A deceased form has an address
        // instead. Each form ends with an image part that has a filename and a JPEG content type.
        std::vector<FormPart> parts = kind == "emergency"
                                          ? std::vector<FormPart>{{"animal_type", "สุนัข"},
                                                                  {"injury_type", "ขาหัก"},
                                                                  {"severity_level", "รุนแรง"},
                                                                  {"location_lat", "18.79"},
                                                                  {"location_lng", "98.98"},
                                                                  {"province", "เชียงใหม่"},
                                                                  {"image", "jpeg-bytes", "dog.jpg", "image/jpeg"}}
                                          : std::vector<FormPart>{{"animal_type", "แมว"},
                                                                  {"location_lat", "18.8"},
                                                                  {"location_lng", "98.9"},
                                                                  {"location_address", "ถนนนิมมานเหมินท์"},
                                                                  {"image", "jpeg-bytes", "cat.jpg", "image/jpeg"}};
        // user_id is put first in the form, so the account is named both in the form and by the
        // token.
        parts.insert(parts.begin(), {"user_id", std::to_string(who.userId)});
        Response r = http().multipart("/api/report/" + kind, parts, who.auth());
        EXPECT_EQ(r.status, 200) << r.body;
        return object(r);
    }
    // Always files as the reporter and keeps only the report number.
    std::int64_t fileDeceasedReport() { return fileReport(reporter, "deceased").at("report_id").as_int64(); }

    // The reporter's review with no extra fields.
    Response review(std::int64_t reportId, int rating, const std::string& extra = "") {
        return review(reporter, reportId, rating, extra);
    }
    // The report number is sent as "assignment_id". The extra text is placed raw before the
    // closing brace, so it must start with a comma, as in ,"report_type":"deceased".
    Response review(const Account& who, std::int64_t reportId, int rating, const std::string& extra) {
        return http().json("POST", "/api/review/submit",
                           R"({"assignment_id":)" + std::to_string(reportId) + R"(,"volunteer_id":)" +
                               std::to_string(volunteerId) + R"(,"rating":)" + std::to_string(rating) +
                               R"(,"comment":"ขอบคุณมากครับ")" + extra + "}",
                           who.auth());
    }

    // The volunteer's latest task list, read with the volunteer's token.
    Response latestTasks() { return http().get("/api/volunteer/latest-task", volunteer.auth()); }

    // Set in SetUp. volunteerId stays 0 only if setup stopped before the application was accepted.
    Account reporter, volunteer, admin;
    std::int64_t volunteerId = 0;
};

TEST_F(RoadTest, EmergencyCaseFromReportToReview) {
    // A fresh installation: no case yet, and nothing finished.
    expectJson(latestTasks(), 200, R"({"count":0,"success":true,"tasks":[]})");

    const js::object filed = fileReport(reporter, "emergency");
    ASSERT_TRUE(filed.contains("report_id"));
    const std::int64_t id = filed.at("report_id").as_int64();
    const std::string caseCode(filed.at("case_code").as_string());
    // Exactly one notification is created, because the fixture approved exactly one volunteer.
    EXPECT_EQ(filed.at("notification_created").as_int64(), 1);  // the one approved volunteer
    EXPECT_EQ(countOf(notificationTitles(http(), volunteer), "🚨 มีเหตุฉุกเฉินใหม่"), 1);

    // The volunteer sees the case in the province and takes it.
    Response cases = http().get("/api/volunteer/cases", volunteer.auth());
    ASSERT_EQ(cases.status, 200) << cases.body;
    // The array is copied out, so it outlives the temporary object that object(cases) returns.
    const js::array list = object(cases).at("cases").as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("report_id").as_int64(), id);
    // The severity is filed in Thai, and the case list is expected to give it back as "high".
    EXPECT_EQ(list[0].at("severity_level").as_string(), "high");

    // This body has no closing brace. Accept adds "}", and each status update adds a status field
    // and then the brace.
    const std::string body = R"({"case_id":)" + std::to_string(id);
    Response accepted = http().json("POST", "/api/volunteer/cases/accept", body + "}", volunteer.auth());
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(object(accepted).at("case_code").as_string(), caseCode);
    // An accepted case no longer appears among the open cases.
    EXPECT_EQ(object(http().get("/api/volunteer/cases", volunteer.auth())).at("count").as_int64(), 0);

    // The steps are sent in this order, and the first rejected step stops the test with its name.
    // Accepting already added "accepted", so the timeline should read pending, accepted and then
    // these four.
    for (const char* status : {"arriving", "arrived", "in_progress", "completed"}) {
        Response moved = http().json("POST", "/api/volunteer/cases/update-status",
                                     body + R"(,"status":")" + status + "\"}", volunteer.auth());
        ASSERT_EQ(moved.status, 200) << status << ": " << moved.body;
    }

    // The completed case is the volunteer's latest task; its status comes from the timeline
    // entry joined with the assignment, whatever the database's own collation.
    Response latest = latestTasks();
    ASSERT_EQ(latest.status, 200) << latest.body;
    js::object tasks = object(latest);
    EXPECT_EQ(tasks.at("count").as_int64(), 1);
    ASSERT_EQ(tasks.at("tasks").as_array().size(), 1u);
    // This is a reference into tasks, which lives until the end of the test.
    const js::object& task = tasks.at("tasks").as_array()[0].as_object();
    EXPECT_EQ(task.at("report_id").as_int64(), id);
    EXPECT_EQ(task.at("case_code").as_string(), caseCode);
    EXPECT_EQ(task.at("status").as_string(), "completed");
    EXPECT_EQ(task.at("injury_type").as_string(), "ขาหัก");
    EXPECT_TRUE(task.at("accepted_at").is_string());

    // The reporter follows the case on the timeline and in notifications.
    js::object track = tracking(id, "emergency", reporter);
    // Six entries: pending from the filing, accepted, and the four updates in the order they were
    // sent.
    EXPECT_EQ(timeline(track),
              (std::vector<std::string>{"pending", "accepted", "arriving", "arrived", "in_progress", "completed"}));
    EXPECT_EQ(track.at("current").at("status").as_string(), "completed");
    EXPECT_EQ(track.at("volunteer").at("volunteer_id").as_int64(), volunteerId);
    EXPECT_EQ(track.at("volunteer").at("user_id").as_int64(), volunteer.userId);
    auto titles = notificationTitles(http(), reporter);
    EXPECT_EQ(countOf(titles, "มีอาสาสมัครรับเคสแล้ว"), 1);
    // The four status updates give four notifications with this title. Acceptance has its own
    // title, counted once above.
    EXPECT_EQ(countOf(titles, "อัปเดตสถานะเคส"), 4);

    Response reports = http().get("/api/reports?user_id=" + std::to_string(reporter.userId), reporter.auth());
    ASSERT_EQ(reports.status, 200) << reports.body;
    js::value reportList = js::parse(reports.body);
    ASSERT_TRUE(reportList.is_array()) << reports.body;
    ASSERT_EQ(reportList.as_array().size(), 1u);
    // The reporter's own report list shows the case's final status.
    EXPECT_EQ(reportList.as_array()[0].at("status").as_string(), "completed");

    // The reporter rates the volunteer once.
    Response reviewed = review(id, 5);
    ASSERT_EQ(reviewed.status, 200) << reviewed.body;
    // A second review of the same case is refused with 409, and the first rating of 5 stays.
    EXPECT_EQ(review(id, 4).status, 409);
    Response check = http().get("/api/review/check?report_id=" + std::to_string(id), reporter.auth());
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_TRUE(object(check).at("is_reviewed").as_bool());

    // The volunteer's own view: history and status carry the case and the rating.
    Response history =
        http().get("/api/volunteer/history?user_id=" + std::to_string(volunteer.userId), volunteer.auth());
    ASSERT_EQ(history.status, 200) << history.body;
    js::object h = object(history);
    EXPECT_EQ(h.at("volunteer_id").as_int64(), volunteerId);
    EXPECT_EQ(h.at("total_cases").as_int64(), 1);
    // A single rating of 5 averages to 5.0.
    EXPECT_EQ(js::value_to<double>(h.at("average_rating")), 5.0);
    ASSERT_EQ(h.at("cases").as_array().size(), 1u);

    Response status = http().get("/api/volunteer/status", volunteer.auth());
    ASSERT_EQ(status.status, 200) << status.body;
    js::object v = object(status).at("volunteer").as_object();
    // The application stays approved, and the volunteer is still online after the whole case.
    EXPECT_EQ(v.at("application_status").as_string(), "approved");
    EXPECT_TRUE(v.at("is_online").as_bool());
    EXPECT_EQ(js::value_to<double>(v.at("avg_rating")), 5.0);
}

TEST_F(RoadTest, DeceasedCaseFromReportToReview) {
    // Report kinds number their reports independently; a review names only the number, so
    // this case is kept off number 1, which an emergency report could also carry.
    fileDeceasedReport();
    // With a fresh database the first deceased report takes number 1, so this second one should
    // take 2, and the assert keeps it above 1.
    const std::int64_t id = fileDeceasedReport();
    ASSERT_GT(id, 1);
    // Both deceased filings notify the volunteer, so the title is counted twice.
    EXPECT_EQ(countOf(notificationTitles(http(), volunteer), "📋 มีงานจัดการซากสัตว์ใหม่"), 2);

    Response open = http().get("/api/volunteer/body-retrieval", volunteer.auth());
    ASSERT_EQ(open.status, 200) << open.body;
    // The raw body is searched for the field text rather than parsed; for id 2 the text searched
    // for is "report_id":2.
    EXPECT_NE(open.body.find("\"report_id\":" + std::to_string(id)), std::string::npos) << open.body;

    const std::string uid = std::to_string(volunteer.userId);
    const std::string rid = std::to_string(id);
    // Accepting names the volunteer's account userId, not volunteerId.
    Response accepted = http().json("POST", "/api/volunteer/body-retrieval/accept",
                                    R"({"user_id":)" + uid + R"(,"report_id":)" + rid + "}", volunteer.auth());
    ASSERT_EQ(accepted.status, 200) << accepted.body;

    // "collected" is the last status sent. The complete call below adds "completed" to the
    // timeline.
    for (const char* status : {"arriving", "arrived", "collected"}) {
        Response moved = http().json("POST", "/api/volunteer/body-retrieval/update-status",
                                     R"({"report_id":)" + rid + R"(,"status":")" + status + "\"}", volunteer.auth());
        ASSERT_EQ(moved.status, 200) << status << ": " << moved.body;
    }
    // Completion is a multipart form with a note and an after photo. Its reply gives the URL of
    // the stored photo.
    Response done = http().multipart("/api/volunteer/body-retrieval/complete",
                                     {{"user_id", uid},
                                      {"report_id", rid},
                                      {"note", "ฝังเรียบร้อย"},
                                      {"completion_image", "jpeg-bytes-after", "after.jpg", "image/jpeg"}},
                                     volunteer.auth());
    ASSERT_EQ(done.status, 200) << done.body;
    const std::string imageUrl(object(done).at("image_url").as_string());
    // The URL is fetched without a token, and the bytes served must equal the uploaded content.
    EXPECT_EQ(http().get(imageUrl).body, "jpeg-bytes-after");

    js::object track = tracking(id, "deceased", reporter);
    EXPECT_EQ(timeline(track),
              (std::vector<std::string>{"pending", "accepted", "arriving", "arrived", "collected", "completed"}));
    EXPECT_EQ(track.at("current").at("status").as_string(), "completed");
    EXPECT_EQ(track.at("volunteer").at("volunteer_id").as_int64(), volunteerId);
    auto titles = notificationTitles(http(), reporter);
    EXPECT_EQ(countOf(titles, "✅ มีอาสาสมัครรับงานแล้ว"), 1);
    EXPECT_EQ(countOf(titles, "🎉 งานจัดการซากสัตว์เสร็จสิ้น"), 1);

    // The review names the number only. This test files no emergency report, and the number is
    // kept above 1.
    Response reviewed = review(id, 4);
    ASSERT_EQ(reviewed.status, 200) << reviewed.body;

    Response history = http().get("/api/volunteer/history?user_id=" + uid, volunteer.auth());
    ASSERT_EQ(history.status, 200) << history.body;
    EXPECT_EQ(object(history).at("total_cases").as_int64(), 1);
    // One rating of 4 gives an average of 4.0.
    EXPECT_EQ(js::value_to<double>(object(history).at("average_rating")), 4.0);
}

// Emergency and deceased reports number independently, so a deceased case shares its number
// with an emergency case; naming the kind lets its own reporter review it, and each review
// counts for its own case.
TEST_F(RoadTest, DeceasedCaseReviewedBesideAnEmergencyCaseOfTheSameNumber) {
    // A second account files the emergency report, so the emergency case with the shared number
    // belongs to someone other than the reporter.
    Account neighbour = registerAndLogin(http(), {.username = "neighbour"});
    const std::int64_t id = fileReport(neighbour, "emergency").at("report_id").as_int64();
    // Both kinds start numbering in the same fresh database, so the first deceased report must get
    // the same number as the emergency report.
    ASSERT_EQ(fileDeceasedReport(), id);
    const std::string rid = std::to_string(id), uid = std::to_string(volunteer.userId);

    // The emergency case goes from accepted straight to completed, with no steps in between.
    ASSERT_EQ(http().json("POST", "/api/volunteer/cases/accept", R"({"case_id":)" + rid + "}", volunteer.auth()).status,
              200);
    ASSERT_EQ(http()
                  .json("POST", "/api/volunteer/cases/update-status",
                        R"({"case_id":)" + rid + R"(,"status":"completed"})", volunteer.auth())
                  .status,
              200);
    // The deceased case is accepted and completed with no status updates between.
    ASSERT_EQ(http()
                  .json("POST", "/api/volunteer/body-retrieval/accept",
                        R"({"user_id":)" + uid + R"(,"report_id":)" + rid + "}", volunteer.auth())
                  .status,
              200);
    Response done = http().multipart(
        "/api/volunteer/body-retrieval/complete",
        {{"user_id", uid}, {"report_id", rid}, {"completion_image", "jpeg-bytes-after", "after.jpg", "image/jpeg"}},
        volunteer.auth());
    ASSERT_EQ(done.status, 200) << done.body;

    // By number alone the emergency case answers, which is the neighbour's.
    EXPECT_EQ(http().get("/api/review/check?report_id=" + rid, reporter.auth()).status, 403);
    EXPECT_EQ(review(id, 2).status, 403);
    // Adding report_type=deceased finds the reporter's own case, which can be reviewed.
    Response check = http().get("/api/review/check?report_id=" + rid + "&report_type=deceased", reporter.auth());
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_TRUE(object(check).at("can_review").as_bool());

    // The extra field names the kind, and the reply echoes it.
    Response reviewed = review(id, 2, R"(,"report_type":"deceased")");
    ASSERT_EQ(reviewed.status, 200) << reviewed.body;
    EXPECT_EQ(object(reviewed).at("report_type").as_string(), "deceased");
    // The neighbour names no kind and the number resolves to their emergency case, so the reply
    // says emergency.
    Response neighbours = review(neighbour, id, 5, "");
    ASSERT_EQ(neighbours.status, 200) << neighbours.body;
    EXPECT_EQ(object(neighbours).at("report_type").as_string(), "emergency");

    Response history = http().get("/api/volunteer/history?user_id=" + uid, volunteer.auth());
    ASSERT_EQ(history.status, 200) << history.body;
    js::object h = object(history);
    EXPECT_EQ(h.at("total_cases").as_int64(), 2);
    // The two ratings average (2 + 5) / 2 = 3.5.
    EXPECT_EQ(js::value_to<double>(h.at("average_rating")), 3.5);
    std::map<std::string, double> ratings;
    // Both history entries carry the same number. The map keys them by kind, so each rating is
    // checked against its own case.
    for (const auto& c : h.at("cases").as_array()) {
        EXPECT_EQ(c.at("report_id").as_int64(), id);
        ratings[std::string(c.at("report_type").as_string())] = js::value_to<double>(c.at("rating"));
    }
    EXPECT_EQ(ratings, (std::map<std::string, double>{{"deceased", 2.0}, {"emergency", 5.0}}));
}

}  // namespace
}  // namespace apitest
