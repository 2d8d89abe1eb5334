// The hospital directory and its administration: listing order, the number forms of the
// reply, flags, and the administration route's gate, checks and replies.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "hospital_fixture.hpp"

namespace apitest {
namespace {

// Hospital ids of a directory listing, in order.
std::vector<std::int64_t> listedIds(const Response& r) {
    // Parses the body as an array. A body that is not a JSON array makes as_array throw, which
    // fails the test.
    std::vector<std::int64_t> ids;
    boost::json::value listing = boost::json::parse(r.body);
    for (const auto& h : listing.as_array()) ids.push_back(h.at("hospital_id").as_int64());
    return ids;
}

// ---------------------------------------------------------------- directory

TEST_F(HospitalTest, EmptyDirectoryIsAnEmptyArray) {
    // An empty directory is [], not null or an object.
    expectJson(http().get(kHospitalsPath), 200, "[]");
    // A POST gets 405 as a plain error, where the administration route answers in JSON.
    expectPlainError(http().request("POST", kHospitalsPath), 405, "Method not allowed");
}

TEST_F(HospitalTest, ListsEveryMemberInItsNumberForm) {
    std::int64_t rated = addHospital({.name = "<รพ.> & co", .rating = "4.50", .is24Hours = 1, .isPartner = 0});
    // No stored rating, a negative latitude and a zero longitude.
    std::int64_t unrated = addHospital({.name = "ใหม่", .isPartner = 1, .latitude = -7.25, .longitude = 0});
    addReview(rated, 901, 5, "2024-01-01 10:00:00");
    addReview(rated, 902, 4, "2024-01-01 11:00:00");
    // A review of a hospital id that does not exist, which neither listed hospital counts.
    addReview(unrated + 100, 903, 1, "2024-01-01 12:00:00");  // another hospital's review

    // The stored 4.50 is written as 4.5, and a NULL rating and the zero longitude as the whole
    // number 0. Flags come out as booleans, and the remaining values are addHospital's.
    expectJson(http().get(kHospitalsPath), 200,
               fmt::format(R"([{{"address":"ถนนสุขุมวิท","hospital_id":{},"is_24_hours":true,"is_partner":false,)"
                           R"("latitude":13.7563,"longitude":100.5018,"name":"\u003cรพ.\u003e \u0026 co",)"
                           R"("phone":"021234567","rating":4.5,"review_count":2}},)"
                           R"({{"address":"ถนนสุขุมวิท","hospital_id":{},"is_24_hours":false,"is_partner":true,)"
                           R"("latitude":-7.25,"longitude":0,"name":"ใหม่","phone":"021234567","rating":0,)"
                           R"("review_count":0}}])",
                           rated, unrated));
}

TEST_F(HospitalTest, OrdersByRatingThenIdWithUnratedLast) {
    // Stored ratings in insertion (id) order; equal ratings must come out by id, every time.
    const std::optional<std::string> ratings[] = {"4.00", std::nullopt, "4.50", "4.00", "0.00",
                                                  std::nullopt, "4.00", "5.00", "1.25"};
    std::vector<std::int64_t> ids;
    for (const auto& rating : ratings) ids.push_back(addHospital({.rating = rating}));

    // Highest rating first: 5.00, 4.50, the three 4.00 rows by id, 1.25, then 0.00, and the two
    // NULLs last by id. A stored zero therefore still ranks above an unrated hospital.
    const std::vector<std::int64_t> expected = {ids[7], ids[2], ids[0], ids[3], ids[6], ids[8], ids[4], ids[1], ids[5]};
    // Asked three times, since a tie broken by chance could pass once.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(listedIds(http().get(kHospitalsPath)), expected);
    }
    auto listed = boost::json::parse(http().get(kHospitalsPath).body).as_array();
    // listed[6] is ids[4], stored as 0.00 and written as the integer 0; listed[5] is ids[8] at
    // 1.25.
    EXPECT_TRUE(listed[6].at("rating").is_int64());  // stored 0.00, written 0
    EXPECT_EQ(listed[6].at("rating"), 0);
    EXPECT_EQ(listed[5].at("rating"), 1.25);
}

TEST_F(HospitalTest, AnyNonZeroFlagReadsTrue) {
    struct Case {
        std::int64_t stored;
        bool listed;
    };
    // Stored values run from -1 up to the largest 32-bit int, and only 0 reads false.
    const Case cases[] = {{0, false}, {1, true}, {2, true}, {-1, true}, {2147483647, true}};
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) ids.push_back(addHospital({.is24Hours = c.stored, .isPartner = c.stored}));
    auto listed = boost::json::parse(http().get(kHospitalsPath).body).as_array();
    ASSERT_EQ(listed.size(), std::size(cases));  // no row is left out for its flags
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(cases[i].stored);
        // All rows share a rating, so they list in id order, which is the order of cases.
        EXPECT_EQ(listed[i].at("hospital_id").as_int64(), ids[i]);
        EXPECT_EQ(listed[i].at("is_24_hours").as_bool(), cases[i].listed);
        EXPECT_EQ(listed[i].at("is_partner").as_bool(), cases[i].listed);
    }
}

TEST_F(HospitalTest, LeavesOutARowWithoutAPhone) {
    // An installation whose phone column allows NULL.
    database().exec("ALTER TABLE hospitals MODIFY phone VARCHAR(50) NULL");
    std::int64_t kept = addHospital();
    std::int64_t noPhone = addHospital();
    // The second row loses its phone after insertion, which leaves it out of the listing.
    database().exec("UPDATE hospitals SET phone = NULL WHERE hospital_id = ?", {noPhone});
    EXPECT_EQ(listedIds(http().get(kHospitalsPath)), std::vector<std::int64_t>{kept});
}

TEST_F(HospitalTest, LeavesOutARowMissingAnyShownValue) {
    // An installation whose columns allow NULL; each case leaves one more row out.
    const std::pair<std::string, std::string> columns[] = {
        {"name", "VARCHAR(255)"}, {"address", "VARCHAR(500)"}, {"latitude", "DOUBLE"}, {"longitude", "DOUBLE"}};
    std::int64_t kept = addHospital();
    // Each pass lets one more column hold NULL and adds a row with that column NULL. Earlier rows
    // stay out too, so only kept is ever listed.
    for (const auto& [column, type] : columns) {
        SCOPED_TRACE(column);
        database().exec(fmt::format("ALTER TABLE hospitals MODIFY {} {} NULL", column, type));
        std::int64_t missing = addHospital();
        database().exec(fmt::format("UPDATE hospitals SET {} = NULL WHERE hospital_id = ?", column), {missing});
        EXPECT_EQ(listedIds(http().get(kHospitalsPath)), std::vector<std::int64_t>{kept});
    }
}

// ---------------------------------------------------------------- administration

const std::string kCreated = "เพิ่มโรงพยาบาลสำเร็จ";
// Reply messages of the administration route, compared as sent. kBadBody answers a body that does
// not parse or has a wrongly typed member, and kMissingFields answers when name, address or phone
// is empty, absent or null. kBadId answers an id query that is not a positive number, and
// kNotFound an id with no hospital.
const std::string kUpdated = "แก้ไขข้อมูลโรงพยาบาลสำเร็จ";
const std::string kDeleted = "ลบโรงพยาบาลสำเร็จ";
const std::string kBadBody = "ข้อมูลโรงพยาบาลไม่ถูกต้อง";
const std::string kMissingFields = "กรุณากรอกชื่อ ที่อยู่ และเบอร์โทรศัพท์";
const std::string kBadId = "hospital_id ไม่ถูกต้อง";
const std::string kNotFound = "ไม่พบโรงพยาบาล";

// A complete valid body. The flags are integers, since the create test refuses true and 0.5.
const std::string kGoodBody =
    R"({"name":"รพ.สัตว์ทองหล่อ","address":"ซอยทองหล่อ 10","phone":"027140000","latitude":13.73,)"
    R"("longitude":100.58,"is_24_hours":1,"is_partner":0})";

// Expected success reply for create, update and delete alike.
std::string done(std::int64_t id, const std::string& message) {
    return fmt::format(R"({{"hospital_id":{},"message":"{}","success":true}})", id, message);
}

class AdminHospitalTest : public HospitalTest {
protected:
    void SetUp() override {
        HospitalTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        admin = createAdminAndLogin(database(), http(), "admin1");
        // Without this token every request below would be stopped at the gate, hiding what each
        // test checks.
        ASSERT_FALSE(admin.token.empty());
    }
    // Sends with the administrator's headers. Content-Type is added only when there is a body, and
    // a nullopt body sends none.
    Response send(const std::string& method, const std::string& query, const std::optional<std::string>& body) {
        Headers h = admin.auth();
        if (body) h.push_back("Content-Type: application/json");
        return http().request(method, kAdminHospitalsPath + query, h, body);
    }
    // name|address|phone|latitude|longitude|is_24_hours|is_partner|rating
    std::string row(std::int64_t id) {
        // The rating is wrapped in COALESCE because CONCAT_WS skips NULL arguments. An id with no
        // row gives "<no row>".
        return database().scalar(
            "SELECT CONCAT_WS('|', name, address, phone, latitude, longitude, is_24_hours, is_partner,"
            " COALESCE(rating, '<NULL>')) FROM hospitals WHERE hospital_id = ?",
            {id});
    }
    Account admin;
};

TEST_F(AdminHospitalTest, GateComesBeforeEverything) {
    Account user = registerAndLogin(http(), {.username = "somchai"});
    Account volunteer = registerAndLogin(http(), {.username = "vol", .role = "volunteer"});
    std::int64_t id = addHospital();
    struct Caller {
        const char* name;
        Headers headers;
    };
    // No caller presents an administrator's token. The cases are: no token, only an
    // administrator's X-User-ID, a token nobody holds, a user's or a volunteer's token, or a
    // user's token beside an administrator's X-User-ID.
    const Caller refused[] = {
        {"no token", {}},
        {"no token, an administrator's X-User-ID", {"X-User-ID: " + std::to_string(admin.userId)}},
        {"unknown token", {"Authorization: Bearer " + std::string(64, 'a')}},
        {"a user's token", user.auth()},
        {"a volunteer's token", volunteer.auth()},
        {"a user's token, an administrator's X-User-ID",
         {"X-User-ID: " + std::to_string(admin.userId), "Authorization: Bearer " + user.token}},
    };
    // Each request would otherwise get an answer of its own: a body error, an id error,
    // a deletion, a wrong method.
    struct Call {
        std::string method, query;
        std::optional<std::string> body;
    };
    const Call calls[] = {
        {"POST", "", "not json"},
        {"PUT", "?id=0", kGoodBody},
        {"DELETE", "?id=" + std::to_string(id), std::nullopt},
        {"GET", "", std::nullopt},
    };
    for (const auto& caller : refused)
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(caller.name) + " " + call.method);
            // Every pairing gets the same plain 403 "Forbidden", so the gate answers before the
            // method, the id or the body is looked at.
            expectPlainError(http().request(call.method, kAdminHospitalsPath + call.query, caller.headers, call.body),
                             403, "Forbidden");
        }
    // The refused DELETEs removed nothing.
    EXPECT_NE(row(id), "<no row>");

    // The gate looks at the token's user; an X-User-ID naming someone else changes nothing.
    Headers adminOther = {"X-User-ID: " + std::to_string(user.userId), "Authorization: Bearer " + admin.token};
    // The administrator's token with a user's X-User-ID still deletes the hospital.
    expectJson(http().request("DELETE", kAdminHospitalsPath + "?id=" + std::to_string(id), adminOther), 200,
               done(id, kDeleted));
}

TEST_F(AdminHospitalTest, OtherMethodsAreRefusedInJson) {
    std::int64_t id = addHospital();
    // Method names are matched by case: lowercase "post" is refused like GET and PATCH, even with
    // a good body.
    for (const char* method : {"GET", "PATCH", "post"}) {
        SCOPED_TRACE(method);
        // Unlike the gate's plain 403, this 405 is JSON.
        expectJsonFailure(send(method, "?id=" + std::to_string(id), kGoodBody), 405, "Method not allowed");
    }
    // The refused "post" created nothing.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM hospitals"), "1");
}

TEST_F(AdminHospitalTest, CreatesAndListsAsSent) {
    auto r = send("POST", "", kGoodBody);
    ASSERT_EQ(r.status, 201) << r.body;
    std::int64_t id = boost::json::parse(r.body).at("hospital_id").as_int64();
    expectJson(r, 201, done(id, kCreated));
    // Stored as sent, with the rating NULL after creation.
    EXPECT_EQ(row(id), "รพ.สัตว์ทองหล่อ|ซอยทองหล่อ 10|027140000|13.73|100.58|1|0|<NULL>");

    // Not trimmed: a single space is a name. Flags are stored as sent.
    r = send("POST", "", R"({"Name":" ","address":"a","phone":"p","is_24_hours":7,"is_partner":-2})");
    ASSERT_EQ(r.status, 201) << r.body;
    std::int64_t spaced = boost::json::parse(r.body).at("hospital_id").as_int64();
    // The absent coordinates are stored as 0.
    EXPECT_EQ(row(spaced), " |a|p|0|0|7|-2|<NULL>");

    auto listed = boost::json::parse(http().get(kHospitalsPath).body).as_array();
    ASSERT_EQ(listed.size(), 2u);
    // Both rows have a NULL rating, so they list by id, and 7 and -2 both read true.
    EXPECT_EQ(listed[0].at("hospital_id").as_int64(), id);
    EXPECT_TRUE(listed[0].at("is_24_hours").as_bool());
    EXPECT_FALSE(listed[0].at("is_partner").as_bool());
    EXPECT_TRUE(listed[1].at("is_24_hours").as_bool());
    EXPECT_TRUE(listed[1].at("is_partner").as_bool());
}

TEST_F(AdminHospitalTest, CreateRefusesBadBodiesAndEmptyFields) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The first six cases fail on parsing or type: no JSON at all, a boolean or fractional flag, a
    // string latitude, or a numeric name. The rest parse but leave name, address or phone empty,
    // absent or null.
    const Case cases[] = {
        {"", kBadBody},
        {"not json", kBadBody},
        {R"({"name":"n","address":"a","phone":"p","is_24_hours":true})", kBadBody},
        {R"({"name":"n","address":"a","phone":"p","is_partner":0.5})", kBadBody},
        {R"({"name":"n","address":"a","phone":"p","latitude":"13.7"})", kBadBody},
        {R"({"name":5,"address":"a","phone":"p"})", kBadBody},
        {R"({"name":"n","address":"a","phone":""})", kMissingFields},
        {R"({"name":"n","phone":"p"})", kMissingFields},
        {R"({"name":null,"address":"a","phone":"p"})", kMissingFields},
        {"{}", kMissingFields},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        expectJsonFailure(send("POST", "", c.body), 400, c.message);
    }
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM hospitals"), "0");
}

TEST_F(AdminHospitalTest, UpdateChecksTheIdBeforeTheBody) {
    std::int64_t id = addHospital();
    const std::string before = row(id);
    const std::string ids = std::to_string(id);
    struct Case {
        std::string query;
        std::string body;
        long status;
        std::string message;
    };
    // A bad id fails as kBadId whatever the body, even "not json", so the id is read first. The
    // bad ids are missing, empty, zero, negative, non-numeric, led by a space, a fraction, or
    // under another name. A good id then meets the body checks, and only a valid body reaches the
    // 404 for an absent hospital.
    const Case cases[] = {
        {"", "not json", 400, kBadId},
        {"?id=", "not json", 400, kBadId},
        {"?id=0", "not json", 400, kBadId},
        {"?id=-3", kGoodBody, 400, kBadId},
        {"?id=abc", "not json", 400, kBadId},
        {"?id=%20" + ids, kGoodBody, 400, kBadId},
        {"?id=" + ids + ".0", kGoodBody, 400, kBadId},
        {"?hospital_id=" + ids, kGoodBody, 400, kBadId},
        {"?id=" + ids, "not json", 400, kBadBody},
        {"?id=" + ids, R"({"name":"n","address":"","phone":"p"})", 400, kMissingFields},
        {"?id=" + std::to_string(id + 1), kGoodBody, 404, kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " " + c.body);
        expectJsonFailure(send("PUT", c.query, c.body), c.status, c.message);
    }
    // No refused update changed the row.
    EXPECT_EQ(row(id), before);
}

TEST_F(AdminHospitalTest, UpdateReplacesEveryFieldButTheRating) {
    // The stored rating, which the update must keep.
    std::int64_t id = addHospital({.rating = "3.50", .is24Hours = 1, .isPartner = 1});
    const std::string query = "?id=" + std::to_string(id);
    expectJson(send("PUT", query, kGoodBody), 200, done(id, kUpdated));
    // Every column comes from the body, and the rating is still 3.50.
    EXPECT_EQ(row(id), "รพ.สัตว์ทองหล่อ|ซอยทองหล่อ 10|027140000|13.73|100.58|1|0|3.50");

    // The same values again change no row and are still a success, as is an absent member
    // read as its zero value.
    expectJson(send("PUT", query, kGoodBody), 200, done(id, kUpdated));
    // Only name, address and phone are sent, so latitude, longitude and both flags become 0.
    expectJson(send("PUT", query, R"({"name":"n","address":"a","phone":"p"})"), 200, done(id, kUpdated));
    EXPECT_EQ(row(id), "n|a|p|0|0|0|0|3.50");
    // A repeat that changes nothing still succeeds.
    expectJson(send("PUT", query, R"({"name":"n","address":"a","phone":"p"})"), 200, done(id, kUpdated));
}

TEST_F(AdminHospitalTest, DeletesOnceAndLeavesTheReviews) {
    std::int64_t id = addHospital();
    std::int64_t other = addHospital();
    addReview(id, 901, 5, "2024-01-01 10:00:00");
    const std::string query = "?id=" + std::to_string(id);
    // Missing, zero, non-numeric, and "1 0" with an encoded space all fail as kBadId.
    for (const char* bad : {"", "?id=0", "?id=x", "?id=1%200"}) {
        SCOPED_TRACE(bad);
        expectJsonFailure(send("DELETE", bad, std::nullopt), 400, kBadId);
    }
    expectJson(send("DELETE", query, std::nullopt), 200, done(id, kDeleted));
    // The deleted id is gone: a second delete and an update of it both get 404.
    expectJsonFailure(send("DELETE", query, std::nullopt), 404, kNotFound);
    expectJsonFailure(send("PUT", query, kGoodBody), 404, kNotFound);
    // Only the other hospital is still listed.
    EXPECT_EQ(listedIds(http().get(kHospitalsPath)), std::vector<std::int64_t>{other});
    // The deleted hospital's review stays in the table.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM hospital_reviews WHERE hospital_id = ?", {id}), "1");
}

}  // namespace
}  // namespace apitest
