// The administrators' report page: the case summary with final statuses, the monthly,
// animal, severity and injury series, and the top volunteers.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin_oversight.hpp"

namespace apitest {
namespace {

const std::string kPath = "/api/admin/reports";

class AdminReportsTest : public AdminOversightTest {
protected:
    Response reports(const std::string& method = "GET") { return call(method, kPath); }
    boost::json::value reportsJson() {
        auto r = reports();
        EXPECT_EQ(r.status, 200) << r.body;
        return boost::json::parse(r.body);
    }
    // The text of one top-level member of the reply, exactly as the service wrote it
    // (numbers included, which a JSON round trip would rewrite).
    std::string member(const std::string& key) {
        auto r = reports();
        EXPECT_EQ(r.status, 200) << r.body;
        std::size_t start = r.body.find("\"" + key + "\":");
        if (start == std::string::npos) return "<absent>";
        start += key.size() + 3;
        int depth = 0;
        bool inString = false;
        for (std::size_t i = start; i < r.body.size(); ++i) {
            char c = r.body[i];
            if (inString) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']' || c == ',') {
                if (depth == 0) return r.body.substr(start, i - start);
                if (c != ',') --depth;
            }
        }
        return "<unterminated>";
    }

    struct Emergency {
        std::string status = "pending";
        std::optional<std::string> animal = "สุนัข";
        std::optional<std::string> severity = "high";
        std::optional<std::string> injury = "ถูกรถชน";
        std::string createdAt = "2024-01-01 00:00:00";  // or an SQL expression with sqlDate
        bool sqlDate = false;
    };
    std::int64_t addEmergency(const Emergency& e) {
        std::string created = e.sqlDate ? e.createdAt : "?";
        std::vector<pawlert::sql::Param> params = {e.status, e.animal, e.severity, e.injury};
        if (!e.sqlDate) params.emplace_back(e.createdAt);
        return database()
            .exec(
                "INSERT INTO emergency_reports (user_id, status, animal_type, severity_level,"
                " injury_type, created_at) VALUES (1, ?, ?, ?, ?, " +
                    created + ")",
                params)
            .insertId;
    }
    std::int64_t addDeceased(std::optional<std::string> animal, const std::string& status = "pending",
                             const std::string& createdAtSql = "'2024-01-01 00:00:00'") {
        return database()
            .exec("INSERT INTO deceased_reports (user_id, animal_type, status, created_at) VALUES (1, ?, ?, " +
                      createdAtSql + ")",
                  {std::move(animal), status})
            .insertId;
    }
};

TEST_F(AdminReportsTest, EmptyInstallation) {
    // A fresh database: every series is [], every figure 0; any method reaches the page.
    const std::string expected =
        R"({"animal_stats":[],"category_stats":[],"monthly_stats":[],"severity_stats":[],"success":true,)"
        R"("summary":{"active_volunteers":0,"completed_sos":0,"in_progress":0,"pending_sos":0,)"
        R"("total_fundraising":0,"total_sos":0,"total_users":1,"total_volunteers":0},"top_volunteers":[]})";
    for (const std::string method : {"GET", "POST", "PUT"}) {
        SCOPED_TRACE(method);
        expectJson(reports(method), 200, expected);
    }
}

TEST_F(AdminReportsTest, SummaryCountsFinalStatuses) {
    // Deceased ids apart from emergency ids, so that an assignment names one report only.
    database().exec("ALTER TABLE deceased_reports AUTO_INCREMENT = 100");
    // Own status completed.
    addEmergency({.status = "completed"});
    // Pending itself, but one of its assignments is completed (not the latest one).
    std::int64_t e2 = addEmergency({});
    addAssignment(e2, "emergency", 1, "accepted", "2024-03-01 00:00:00");
    addAssignment(e2, "emergency", 1, "completed", "2024-02-01 00:00:00");
    // Assignments, none completed: the most recently updated decides. A completed
    // assignment of the other kind with this id does not count.
    std::int64_t e3 = addEmergency({.status = "accepted"});
    addAssignment(e3, "emergency", 1, "arrived", "2024-03-01 00:00:00");
    addAssignment(e3, "emergency", 1, "arriving", "2024-02-01 00:00:00");
    addAssignment(e3, "deceased", 1, "completed");
    // Two assignments updated in the same second: the higher id is the latest.
    std::int64_t e4 = addEmergency({});
    addAssignment(e4, "emergency", 1, "accepted", "2024-03-01 00:00:00");
    addAssignment(e4, "emergency", 1, "in_progress", "2024-03-01 00:00:00");
    // The latest assignment has no status: the report's own status.
    std::int64_t e5 = addEmergency({.status = "pending"});
    addAssignment(e5, "emergency", 1, "arrived", "2024-02-01 00:00:00");
    addAssignment(e5, "emergency", 1, std::nullopt, "2024-03-01 00:00:00");
    // Deceased reports: by their own assignment (not an emergency one of the same id),
    // completed through an assignment, and plain pending.
    std::int64_t d1 = addDeceased("แมว", "assigned");
    addAssignment(d1, "emergency", 1, "completed");
    addAssignment(d1, "deceased", 1, "arriving");
    std::int64_t d2 = addDeceased("แมว", "collected");
    addAssignment(d2, "deceased", 1, "completed");
    addDeceased("แมว");
    // A status the summary does not name counts only in total_sos.
    addEmergency({.status = "cancelled"});

    EXPECT_EQ(member("summary"), R"({"active_volunteers":0,"completed_sos":3,"in_progress":3,"pending_sos":2,)"
                                 R"("total_fundraising":0,"total_sos":9,"total_users":1,"total_volunteers":0})");
}

TEST_F(AdminReportsTest, VolunteerUserAndFundraisingFigures) {
    addVolunteer({.username = "on1", .online = true});
    addVolunteer({.username = "on2", .approved = false, .online = true});
    addVolunteer({.username = "off"});
    auto share = [&](bool fundraising, bool approved, const std::string& goal) {
        database().exec(
            "INSERT INTO shared_cases (user_id, report_id, report_type, share_platform, share_url, is_fundraising,"
            " fundraising_goal, is_approved) VALUES (1, 1, 'emergency', 'line', 'u', ?, ?, ?)",
            {fundraising, goal, approved});
    };
    share(true, true, "1500.25");
    share(false, true, "100.50");  // approved without a fundraising flag still counts
    share(true, false, "99999");   // not approved

    EXPECT_EQ(member("summary"), R"({"active_volunteers":2,"completed_sos":0,"in_progress":0,"pending_sos":0,)"
                                 R"("total_fundraising":1600.75,"total_sos":0,"total_users":4,"total_volunteers":3})");
}

TEST_F(AdminReportsTest, SeverityClasses) {
    struct Case {
        std::optional<std::string> stored;
        std::string klass;
    };
    const std::vector<Case> cases = {
        {"critical", "critical"},
        {" EMERGENCY ", "critical"},
        {"วิกฤต", "critical"},
        {"ด่วนมาก", "critical"},
        {"เร่งด่วนมาก", "critical"},
        {"  HIGH  ", "high"},
        {"Severe", "high"},
        {"urgent", "high"},
        {"สูง", "high"},
        {"ด่วน", "high"},
        {"เร่งด่วน", "high"},
        {"รุนแรง", "high"},
        {"medium", "medium"},
        {"Moderate", "medium"},
        {"ปานกลาง", "medium"},
        {"", "medium"},
        {std::nullopt, "medium"},
        {"whatever", "medium"},
        {"lowest", "medium"},
        {"LOW", "low"},
        {"normal", "low"},
        {"ต่ำ", "low"},
        {"ปกติ", "low"},
        {"เล็กน้อย", "low"},
    };
    std::map<std::string, int> expected;
    for (const Case& c : cases) {
        addEmergency({.severity = c.stored});
        ++expected[c.klass];
    }
    EXPECT_EQ(member("severity_stats"),
              fmt::format(R"([{{"severity":"critical","count":{}}},{{"severity":"high","count":{}}},)"
                          R"({{"severity":"medium","count":{}}},{{"severity":"low","count":{}}}])",
                          expected["critical"], expected["high"], expected["medium"], expected["low"]));

    // Classes without reports are left out, the order stays.
    database().exec(
        "DELETE FROM emergency_reports WHERE TRIM(LOWER(COALESCE(severity_level, ''))) NOT IN"
        " ('low', 'critical')");
    EXPECT_EQ(member("severity_stats"), R"([{"severity":"critical","count":1},{"severity":"low","count":1}])");
}

TEST_F(AdminReportsTest, AnimalAndInjurySeries) {
    // Animals over both kinds; "" and NULL are one unnamed group. Eleven kinds: the
    // least reported is cut.
    for (int i = 0; i < 4; ++i) addEmergency({.animal = "สุนัข"});
    for (int i = 0; i < 2; ++i) addDeceased("สุนัข");
    addEmergency({.animal = ""});
    addDeceased(std::nullopt);
    addDeceased("");
    for (int k = 1; k <= 9; ++k) addDeceased("kind" + std::to_string(k));
    addEmergency({.animal = "kind1"});

    auto v = reportsJson();
    const auto& animals = v.at("animal_stats").as_array();
    ASSERT_EQ(animals.size(), 10u);
    EXPECT_EQ(boost::json::serialize(animals[0]), R"({"animal_type":"สุนัข","count":6})");
    EXPECT_EQ(boost::json::serialize(animals[1]), R"({"animal_type":"ไม่ระบุ","count":3})");
    EXPECT_EQ(boost::json::serialize(animals[2]), R"({"animal_type":"kind1","count":2})");

    // Injury types of emergency reports only, trimmed; NULL and "" are "อื่นๆ"; six at most.
    database().exec("DELETE FROM emergency_reports");
    addEmergency({.injury = " ถูกรถชน "});
    addEmergency({.injury = "ถูกรถชน"});
    addEmergency({.injury = "ถูกรถชน"});
    addEmergency({.injury = std::nullopt});
    addEmergency({.injury = ""});
    for (const char* kind : {"a", "b", "c", "d", "e"}) addEmergency({.injury = kind});
    auto after = reportsJson();
    const auto& categories = after.at("category_stats").as_array();
    ASSERT_EQ(categories.size(), 6u);
    EXPECT_EQ(boost::json::serialize(categories[0]), R"({"injury_type":"ถูกรถชน","count":3})");
    EXPECT_EQ(boost::json::serialize(categories[1]), R"({"injury_type":"อื่นๆ","count":2})");
}

TEST_F(AdminReportsTest, MonthlySeriesIsARollingSixMonthWindow) {
    // Relative to the database's clock: just inside and just outside six months back.
    addEmergency({.createdAt = "NOW() - INTERVAL 6 MONTH + INTERVAL 1 DAY", .sqlDate = true});
    addDeceased("แมว", "pending", "NOW() - INTERVAL 6 MONTH + INTERVAL 1 DAY");
    addEmergency({.createdAt = "NOW() - INTERVAL 6 MONTH - INTERVAL 1 DAY", .sqlDate = true});
    addEmergency({.createdAt = "NOW()", .sqlDate = true});
    addEmergency({.createdAt = "NOW() - INTERVAL 3 MONTH", .sqlDate = true});

    std::string oldest = database().scalar("SELECT DATE_FORMAT(NOW() - INTERVAL 6 MONTH + INTERVAL 1 DAY, '%Y-%m')");
    std::string middle = database().scalar("SELECT DATE_FORMAT(NOW() - INTERVAL 3 MONTH, '%Y-%m')");
    std::string current = database().scalar("SELECT DATE_FORMAT(NOW(), '%Y-%m')");
    ASSERT_NE(oldest, middle);
    EXPECT_EQ(member("monthly_stats"),
              fmt::format(R"([{{"month":"{}","count":2}},{{"month":"{}","count":1}},{{"month":"{}","count":1}}])",
                          oldest, middle, current));
}

TEST_F(AdminReportsTest, TopVolunteers) {
    std::int64_t ace = addVolunteer({.username = "ace"});
    std::int64_t bee = addVolunteer({.username = "bee", .area = std::nullopt});
    std::int64_t cid = addVolunteer({.username = "cid"});
    std::int64_t dot = addVolunteer({.username = "dot"});
    std::int64_t pending = addVolunteer({.username = "pending", .approved = false});
    // ace: 2 completed (both kinds); bee and cid: 1 each, cid rated better; dot: none.
    addAssignment(1, "emergency", ace, "completed");
    addAssignment(2, "deceased", ace, "completed");
    addAssignment(3, "emergency", ace, "accepted");
    addAssignment(4, "emergency", bee, "completed");
    addAssignment(5, "emergency", cid, "completed");
    addAssignment(6, "emergency", pending, "completed");
    addAssignment(7, "emergency", pending, "completed");
    addAssignment(8, "emergency", pending, "completed");
    // Ratings of 0 are left out of this average.
    addReview(ace, 4);
    addReview(ace, 5);
    addReview(ace, 0);
    addReview(cid, 5);
    addReview(bee, 3);
    addReview(bee, 0);
    // An approved volunteer without an account, and one whose account has no phone.
    database().exec("INSERT INTO volunteers (user_id, is_approved, application_status) VALUES (99999, 1, 'approved')");
    std::int64_t nophone = addVolunteer({.username = "nophone"});
    database().exec("UPDATE users SET phone = NULL WHERE username = 'nophone'");
    addAssignment(9, "emergency", nophone, "completed");
    addAssignment(10, "emergency", nophone, "completed");

    auto expected = [&](std::int64_t id, const std::string& name, const std::string& area, int missions,
                        const std::string& avg) {
        return fmt::format(
            R"({{"volunteer_id":{},"full_name":"Full {}","username":"{}","phone":"0833333333",)"
            R"("working_area":"{}","completed_missions":{},"avg_rating":{},"tier_level":"operational"}})",
            id, name, name, area, missions, avg);
    };
    // Ranked by missions, then rating (a volunteer without ratings after one with); the
    // volunteer without a phone is left out.
    EXPECT_EQ(member("top_volunteers"),
              "[" + expected(ace, "ace", "แพร่", 2, "4.5") + "," + expected(cid, "cid", "แพร่", 1, "5") + "," +
                  expected(bee, "bee", "", 1, "3") + "," + expected(dot, "dot", "แพร่", 0, "0") + "]");
}

// Tables the service creates exist before these reports read them, even on a fresh
// installation and after they were dropped behind the service's back.
TEST_F(AdminReportsTest, ReadsServiceTablesOnAFreshInstallation) {
    std::int64_t ace = addVolunteer({.username = "ace"});
    auto listed = [&] {
        auto tops = reportsJson().at("top_volunteers").as_array();
        return tops.size() == 1 && tops[0].at("volunteer_id").as_int64() == ace;
    };
    EXPECT_TRUE(listed());
    database().exec("DROP TABLE volunteer_reviews");
    database().exec("DROP TABLE shared_cases");
    EXPECT_TRUE(listed());
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM volunteer_reviews"), "0");
}

}  // namespace
}  // namespace apitest
