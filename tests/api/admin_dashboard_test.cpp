// The administrators' dashboard overview: counters with today's changes, the seven-day
// chart, injury types, the newest emergency reports and the most reported animals.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <regex>

#include "harness.hpp"

namespace apitest {
namespace {

const std::string kOverview = "/api/admin/dashboard-overview";

// The test's local date shifted by `days`, as "YYYY-MM-DD"; the service runs on the same
// machine and zone.
std::chrono::year_month_day localDay(int days) {
    // Builds the day from local calendar fields via localtime_r and adds the shift through
    // sys_days, so month and year boundaries roll over correctly.
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    auto today = std::chrono::sys_days(std::chrono::year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday);
    return std::chrono::year_month_day(today + std::chrono::days(days));
}
// The day is written as a four-digit year with a two-digit month and day, matching the date prefix
// of the service's timestamps.
std::string isoDay(int days) {
    auto d = localDay(days);
    return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}
// Chart labels put the day before the month, both with two digits, as the weekly entries' date
// member does.
std::string chartLabel(int days) {
    auto d = localDay(days);
    return fmt::format("{:02}/{:02}", unsigned(d.day()), unsigned(d.month()));
}

// The raw JSON text of a top-level member of a reply whose members are sorted: from after
// `"key":` up to the comma before the next member `next` (or the closing brace).
std::string member(const std::string& body, const std::string& key, const std::string& next) {
    // A missing key returns a "<no key>" marker, so a comparison fails with a readable value
    // instead of throwing.
    std::string open = "\"" + key + "\":";
    auto from = body.find(open);
    if (from == std::string::npos) return "<no " + key + ">";
    from += open.size();
    // With no next member, the text runs to the last '}', which is the reply's closing brace. If
    // the next member is not found, find gives npos and substr takes the rest of the body.
    auto to = next.empty() ? body.rfind('}') : body.find(",\"" + next + "\":", from);
    return body.substr(from, to - from);
}

// Unset optionals are bound as SQL NULL by the inserts.
struct Emergency {
    int id;
    std::optional<std::string> animal, injury, severity;
    std::string createdAt;
    std::optional<std::string> caseCode = std::nullopt;
    std::string status = "pending";
};

class DashboardOverviewTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        admin = createAdminAndLogin(database(), http(), "boss");
    }
    void emergency(const Emergency& e) {
        // Every report belongs to user 1 and has no address or image; those columns stay NULL
        // unless a test updates them.
        database().exec(
            "INSERT INTO emergency_reports (report_id, user_id, case_code, animal_type, injury_type, severity_level,"
            " location_address, image_url, status, created_at) VALUES (?, 1, ?, ?, ?, ?, NULL, NULL, ?, ?)",
            {e.id, e.caseCode, e.animal, e.injury, e.severity, e.status, e.createdAt});
    }
    void deceased(int id, const std::optional<std::string>& animal, const std::string& createdAt) {
        database().exec(
            "INSERT INTO deceased_reports (report_id, user_id, animal_type, created_at) VALUES (?, 1, ?, ?)",
            {id, animal, createdAt});
    }
    void tracking(int reportId, const std::string& type, const std::string& status, bool current,
                  const std::string& createdAt = "") {
        // An empty createdAt becomes NULL through NULLIF and then NOW(), so a tracking entry is
        // dated at insertion unless it is given a time.
        database().exec(
            "INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current,"
            " created_at) VALUES (?, ?, ?, '', 1, ?, COALESCE(NULLIF(?, ''), NOW()))",
            {reportId, type, status, current, createdAt});
    }
    Response overview() { return http().get(kOverview, admin.auth()); }

    Account admin;
};

// Builds the seven chart entries, from six days ago to today. general is half of emergency by
// integer division, so 3 emergency reports give general 1.
std::string weekly(const std::vector<std::array<int, 2>>& counts) {
    std::string out = "[";
    for (int i = 0; i < 7; ++i) {
        auto [e, d] = counts[i];
        if (i) out += ",";
        out +=
            fmt::format(R"({{"date":"{}","emergency":{},"general":{},"deceased":{}}})", chartLabel(i - 6), e, e / 2, d);
    }
    return out + "]";
}

TEST_F(DashboardOverviewTest, EmptyInstallationGivesZerosAndEmptyLists) {
    auto r = overview();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    std::smatch m;
    // generated_at changes from run to run, so it is captured and spliced back into the expected
    // body; only its date is checked against today.
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re("generated_at":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")re")))
        << r.body;
    EXPECT_EQ(m[1].str().substr(0, 10), isoDay(0));
    // Top-level members are sorted, but the members of cards keep a fixed, unsorted order. The
    // body ends with a newline.
    EXPECT_EQ(r.body, R"({"animals":[],"cards":{"emergency":0,"general":0,"deceased":0,"in_progress":0,"completed":0,)"
                      R"("today_change":{"emergency":0,"general":0,"deceased":0,"in_progress":0,"completed":0}},)"
                      R"("generated_at":")" +
                          m[1].str() + R"(","recent":[],"success":true,"types":[],"weekly":)" +
                          weekly(std::vector<std::array<int, 2>>(7, {0, 0})) + "}\n");
    // The banner on stdout is a line of 40 '=' signs, the title, and another line of 40 '=' signs,
    // in that order.
    EXPECT_TRUE(hasLineRun(server().waitForStdout("ADMIN DASHBOARD OVERVIEW"),
                           {std::string(40, '='), "ADMIN DASHBOARD OVERVIEW", std::string(40, '=')}));
    // Without credentials, POST gets 403 before any method check. With credentials it gets 405, so
    // the route serves only GET.
    expectPlainError(http().request("POST", kOverview), 403, "Forbidden");
    expectPlainError(http().request("POST", kOverview, admin.auth()), 405, "Method not allowed");
}

TEST_F(DashboardOverviewTest, FiguresChartAndLists) {
    Account vol = registerAndLogin(http(), {.username = "vol", .fullName = "อาสา ใจดี"});
    std::int64_t volunteerId =
        database()
            .exec("INSERT INTO volunteers (user_id, application_status, is_approved) VALUES (?, 'approved', 1)",
                  {vol.userId})
            .insertId;
    // Times are placed on local days relative to today, so the expectations hold whatever day the
    // test runs.
    auto at = [](int days, const char* time) { return isoDay(days) + " " + time; };
    // Report 1, from seven days ago, and report 10, from eight days ago, fall outside the chart
    // but still count in the totals.
    emergency({1, "สุนัข", "ถูกรถชน", "critical", at(-7, "12:00:00")});
    emergency({2, "สุนัข", "ถูกรถชน", "high", at(-6, "12:00:00")});
    emergency({3, "แมว", "ป่วย", "medium", at(-3, "12:00:00")});
    emergency({4, "แมว", "ถูกรถชน", "วิกฤต", at(-3, "12:00:00")});
    emergency({5, std::nullopt, std::nullopt, std::nullopt, at(-3, "13:00:00")});
    emergency({6, "สุนัข", std::nullopt, "ปกติ", at(0, "00:00:05")});
    emergency({7, "สุนัข", "ป่วย", "weird", at(0, "00:00:05"), "SOS-20240101-0007", "accepted"});
    emergency({8, "แมว", "ป่วย", "ด่วนมาก", at(-1, "12:00:00")});
    emergency({9, "อื่นๆ", "ถูกรถชน", "low", at(-2, "12:00:00")});
    emergency({10, "นก", "ถูกรถชน", "high", at(-8, "12:00:00")});
    database().exec(
        "UPDATE emergency_reports SET location_lat = 13.75, location_lng = 100.5, location_address = 'ถนน 7',"
        " image_url = '/uploads/e7.jpg', assigned_volunteer_id = ? WHERE report_id = 7",
        {volunteerId});
    // Deceased 4, from ten days ago, still counts in its animal's deceased figure.
    deceased(1, "สุนัข", at(-3, "12:00:00"));
    deceased(2, "อื่นๆ", at(0, "00:00:05"));
    deceased(3, std::nullopt, at(0, "00:00:05"));
    deceased(4, "แมว", at(-10, "12:00:00"));
    tracking(7, "emergency", "accepted", false);
    tracking(7, "emergency", "arriving", true);
    tracking(8, "emergency", "completed", true);
    tracking(9, "emergency", "arrived", true);
    // A report with two current entries is listed twice in the recent list.
    tracking(9, "emergency", "arrived", true);  // two current entries: listed twice
    tracking(1, "deceased", "assigned", true);
    tracking(4, "deceased", "completed", true, at(-10, "13:00:00"));

    auto r = overview();
    ASSERT_EQ(r.status, 200) << r.body;
    // emergency 10 counts every emergency report, and general 5 is half of that. The six current
    // tracking entries, two of them completed, match in_progress 4 and completed 2. Today's
    // completed 1 is entry 8, dated now; deceased 4's completion is ten days old. Emergencies 6
    // and 7 and deceased 2 and 3 give today's changes of 2 and 2.
    EXPECT_EQ(member(r.body, "cards", "generated_at"),
              R"({"emergency":10,"general":5,"deceased":4,"in_progress":4,"completed":2,)"
              R"("today_change":{"emergency":2,"general":0,"deceased":2,"in_progress":0,"completed":1}})");
    // From six days ago to today the chart holds: report 2; nothing; nothing; reports 3, 4 and 5
    // with deceased 1; report 9; report 8; reports 6 and 7 with deceased 2 and 3.
    EXPECT_EQ(member(r.body, "weekly", ""), weekly({{1, 0}, {0, 0}, {0, 0}, {3, 1}, {1, 0}, {1, 0}, {2, 2}}));
    // Reports 5 and 6 have no injury type and are counted under the same label that gathers
    // missing animal types. Among animals, the first has total 4 but critical 2 and normal 1, so
    // severity "weird" counts as neither. Report 10's animal, with only one report, is dropped
    // because only three animals are kept.
    EXPECT_EQ(member(r.body, "types", "weekly"),
              R"([{"label":"ถูกรถชน","count":5,"color":"#00897B"},{"label":"ป่วย","count":3,"color":"#FF7043"},)"
              R"({"label":"อื่นๆ","count":2,"color":"#7E57C2"}])");
    // "อื่นๆ" gathers the reports without an animal type and counts the deceased reports
    // whose animal type is that very text.
    EXPECT_EQ(member(r.body, "animals", "cards"), R"([{"type":"สุนัข","total":4,"critical":2,"normal":1,"deceased":1},)"
                                                  R"({"type":"แมว","total":3,"critical":2,"normal":1,"deceased":1},)"
                                                  R"({"type":"อื่นๆ","total":2,"critical":0,"normal":1,"deceased":1}])");

    // Builds one expected recent entry. place holds the raw latitude, longitude and address
    // members, and created_at carries the " +0000 UTC" suffix the service prints.
    auto recent = [&](int id, const std::string& code, const std::string& animal, const std::string& injury,
                      const std::string& severity, const std::string& place, const std::string& status,
                      const std::string& image, const std::string& createdAt, const std::string& volunteer) {
        return fmt::format(R"({{"report_id":{},"case_code":"{}","animal_type":"{}","injury_type":"{}","severity":"{}",)"
                           R"({},"status":"{}","image_url":"{}","created_at":"{} +0000 UTC","volunteer_name":"{}"}})",
                           id, code, animal, injury, severity, place, status, image, createdAt, volunteer);
    };
    // Reports without coordinates or an address show 0, 0 and "". A NULL case_code shows as "",
    // with no generated code.
    const std::string nowhere = R"("latitude":0,"longitude":0,"location_address":"")";
    // A report's status comes from its current tracking entry when it has one: report 7 shows
    // arriving, not its own accepted, while report 6 keeps pending. Report 9's duplicate takes one
    // of the five entries, which leaves out the reports from three days ago.
    const std::string e9 = recent(9, "", "อื่นๆ", "ถูกรถชน", "low", nowhere, "arrived", "", at(-2, "12:00:00"), "");
    // Two reports of one second: the higher id first.
    EXPECT_EQ(member(r.body, "recent", "success"),
              "[" +
                  recent(7, "SOS-20240101-0007", "สุนัข", "ป่วย", "weird",
                         R"("latitude":13.75,"longitude":100.5,"location_address":"ถนน 7")", "arriving",
                         "/uploads/e7.jpg", at(0, "00:00:05"), "อาสา ใจดี") +
                  "," + recent(6, "", "สุนัข", "", "ปกติ", nowhere, "pending", "", at(0, "00:00:05"), "") + "," +
                  recent(8, "", "แมว", "ป่วย", "ด่วนมาก", nowhere, "completed", "", at(-1, "12:00:00"), "") + "," + e9 +
                  "," + e9 + "]");
}

TEST_F(DashboardOverviewTest, KeepsTheSixMostFrequentInjuryTypesAndThreeAnimals) {
    int id = 0;
    // Injury type k and animal k each get k reports, 36 reports in all, each with severity low and
    // the same timestamp.
    for (int type = 1; type <= 8; ++type)
        for (int n = 0; n < type; ++n)
            emergency(
                {++id, "animal" + std::to_string(type), "injury" + std::to_string(type), "low", "2024-01-01 10:00:00"});
    auto r = overview();
    ASSERT_EQ(r.status, 200) << r.body;
    // Only the six most frequent injury types are kept, ranked by count, and each gets the palette
    // color of its rank.
    EXPECT_EQ(member(r.body, "types", "weekly"),
              R"([{"label":"injury8","count":8,"color":"#00897B"},{"label":"injury7","count":7,"color":"#FF7043"},)"
              R"({"label":"injury6","count":6,"color":"#7E57C2"},{"label":"injury5","count":5,"color":"#42A5F5"},)"
              R"({"label":"injury4","count":4,"color":"#FFA726"},{"label":"injury3","count":3,"color":"#66BB6A"}])");
    // Only the three most reported animals are kept. Severity low counts as normal.
    EXPECT_EQ(member(r.body, "animals", "cards"),
              R"([{"type":"animal8","total":8,"critical":0,"normal":8,"deceased":0},)"
              R"({"type":"animal7","total":7,"critical":0,"normal":7,"deceased":0},)"
              R"({"type":"animal6","total":6,"critical":0,"normal":6,"deceased":0}])");
    // With every report in the same second, the highest id, 36, leads the recent list.
    EXPECT_EQ(member(r.body, "recent", "success").substr(0, 16), R"([{"report_id":36)");
}

TEST_F(DashboardOverviewTest, AdministratorGate) {
    // A volunteer-role account is refused like any other non-administrator.
    Account user = registerAndLogin(http(), {.username = "plain", .role = "volunteer"});
    expectPlainError(http().get(kOverview), 403, "Forbidden");
    expectPlainError(http().get(kOverview, user.auth()), 403, "Forbidden");
    // A user's bearer token alone is refused, while the administrator's token passes even when
    // paired with another user's X-User-ID.
    expectPlainError(http().get(kOverview, {"Authorization: Bearer " + user.token}), 403, "Forbidden");
    auto r =
        http().get(kOverview, {"Authorization: Bearer " + admin.token, "X-User-ID: " + std::to_string(user.userId)});
    EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace apitest
