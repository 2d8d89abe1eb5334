// Volunteer application (multipart and JSON), the owner's status with its tier, and the
// availability switch: stored values, the KYC file rules, the acting-user and role answers,
// and one record per account under simultaneous applications.
#include <boost/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "overlap.hpp"

namespace apitest {
namespace {

namespace fs = std::filesystem;

const std::string kRegisterPath = "/api/volunteer/register";
const std::string kStatusPath = "/api/volunteer/status";
const std::string kTogglePath = "/api/volunteer/toggle-online";
const std::string kAlreadyApplied = "บัญชีนี้มีข้อมูลอาสาสมัครอยู่แล้ว";
const std::string kMissingKyc = "กรุณาแนบเอกสารยืนยันตัวตน (KYC)";
const std::string kBadExtension = "รองรับเอกสารรูปภาพ JPG, JPEG, PNG และ WEBP เท่านั้น";
const std::string kNotApproved = "บัญชีอาสาสมัครยังไม่ได้รับการอนุมัติจาก Admin";
// One mebibyte is 1,048,576 bytes. It is used for the 5 MiB KYC limit and the 10 MiB oversized
// body.
constexpr std::size_t kMiB = 1024 * 1024;

FormPart kycFile(const std::string& filename, const std::string& data = "kyc image bytes") {
    // The part always uses the id_card_file field and the image/png type, whatever the filename.
    // Tests therefore vary only the name's extension and the bytes.
    return {"id_card_file", data, filename, "image/png"};
}

std::vector<std::string> uploadedFiles(const std::string& dir) {
    std::vector<std::string> names;
    // A missing uploads directory yields an empty list instead of an exception. The refusal checks
    // rely on this before anything has ever been uploaded.
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

class VolunteerTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // Vera has the volunteer role, and her full name is echoed by the status route. Uma has
        // the plain user role and is used for refusals and as a reviewer.
        vera = registerAndLogin(http(), {.username = "vera", .fullName = "Vera Volunteer", .role = "volunteer"});
        uma = registerAndLogin(http(), {.username = "uma", .role = "user"});
        ASSERT_FALSE(vera.token.empty());
    }

    Response applyJson(const Account& a, const std::string& body) {
        return http().json("POST", kRegisterPath, body, a.auth());
    }
    Response applyForm(const Account& a, const std::vector<FormPart>& parts) {
        return http().multipart(kRegisterPath, parts, a.auth());
    }
    // A pending record for the account through the JSON form; returns its volunteer_id.
    std::int64_t applyOk(const Account& a) {
        // The JSON form stores the id_card_image string as given and writes no file to uploads.
        auto r = applyJson(a, R"({"id_card_image":"/uploads/card.png","working_area":"เชียงใหม่"})");
        EXPECT_EQ(r.status, 200) << r.body;
        // Returns 0 on failure so the caller can continue. The failed EXPECT has already marked
        // the test as failed.
        return r.status == 200 ? boost::json::parse(r.body).at("volunteer_id").as_int64() : 0;
    }
    void setState(std::int64_t volunteerId, const std::string& status, bool approved, bool online) {
        // Status, approved flag and online flag are written independently, so tests can build
        // mismatched states such as "approved" with the flag off.
        database().exec(
            "UPDATE volunteers SET application_status = ?, is_approved = ?, is_online = ? WHERE volunteer_id = ?",
            {status, approved, online, volunteerId});
    }
    std::string column(const std::string& name, std::int64_t userId) {
        // The name is pasted into the SQL, so callers can also pass expressions such as COUNT(*).
        // Booleans come back as "1" or "0".
        return database().scalar("SELECT " + name + " FROM volunteers WHERE user_id = ?", {userId});
    }

    Account vera, uma;
};

// ---------------------------------------------------------------- application

TEST_F(VolunteerTest, MultipartApplicationStoresRecordAndKycFile) {
    auto r = applyForm(vera, {{"working_area", "เชียงใหม่"},
                              {"experience_years", "4"},
                              {"experience_detail", " ช่วยสุนัขจรจัด "},
                              {"can_emergency", "true"},
                              {"can_body_retrieval", "false"},
                              {"available_days", "เสาร์-อาทิตย์"},
                              {"available_time", "08:00-17:00"},
                              kycFile("scans/ID.PNG", "png bytes")});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");

    std::string id = std::to_string(vera.userId);
    std::string volunteerId = column("volunteer_id", vera.userId);
    std::string image = column("id_card_image", vera.userId);
    // The stored name is volunteer_kyc_, then the user id, an underscore, at least 16 digits and
    // the extension in lowercase. Here "scans/ID.PNG" becomes ".png" and the folder is dropped.
    EXPECT_TRUE(std::regex_match(image, std::regex("/uploads/volunteer_kyc_" + id + "_[0-9]{16,}\\.png"))) << image;
    // The stored path is relative to the server's working directory, and the file holds exactly
    // the uploaded bytes.
    EXPECT_EQ(readFile(server().workDir() + image), "png bytes");
    EXPECT_EQ(r.body,
              R"({"application_status":"pending","id_card_image":")" + image +
                  R"(","is_approved":false,"is_online":false,"message":"ส่งใบสมัครอาสาสมัครเรียบร้อยแล้ว",)"
                  R"("next_step":"admin_review","role":"volunteer","status":"pending","success":true,"user_id":)" +
                  id + R"(,"volunteer_id":)" + volunteerId + "}\n");

    // created_at is compared with UTC_TIMESTAMP() on the database side, which checks that the
    // record was stamped in UTC and not in local time.
    auto row = database().exec(
        "SELECT working_area, experience_years, experience_detail, can_emergency, can_body_retrieval, available_days,"
        " available_time, tier_level, is_approved, application_status, is_online, total_missions, avg_rating,"
        " TIMESTAMPDIFF(SECOND, created_at, UTC_TIMESTAMP()) FROM volunteers WHERE user_id = ?",
        {vera.userId});
    ASSERT_EQ(row.rows.size(), 1u);
    const auto& v = row.rows[0];
    EXPECT_EQ(v.str(0), "เชียงใหม่");
    EXPECT_EQ(v.i64(1), 4);
    EXPECT_EQ(v.str(2), " ช่วยสุนัขจรจัด ");  // untrimmed
    EXPECT_TRUE(v.boolean(3));
    EXPECT_FALSE(v.boolean(4));
    EXPECT_EQ(v.str(5), "เสาร์-อาทิตย์");
    EXPECT_EQ(v.str(6), "08:00-17:00");
    // A new application starts at the basic tier, unapproved, offline, with zero missions and a
    // zero rating.
    EXPECT_EQ(v.str(7), "basic");
    EXPECT_FALSE(v.boolean(8));
    EXPECT_EQ(v.str(9), "pending");
    EXPECT_FALSE(v.boolean(10));
    EXPECT_EQ(v.i64(11), 0);
    EXPECT_EQ(v.f64(12), 0);
    // Allows a difference of 60 seconds either way for slow runs.
    EXPECT_LE(std::abs(v.i64(13)), 60) << "created_at is the current UTC time";
}

TEST_F(VolunteerTest, MultipartFlagsAndYearsParseStrictly) {
    struct Case {
        std::string canEmergency, years;
        bool storedFlag;
        std::int64_t storedYears;
    };
    // Only the exact string "true" sets the flag, so "TRUE" and "1" store false. For years, "+7"
    // parses to 7, while "abc" and " 3" (with a leading space) become 0. Neither bad value refuses
    // the application.
    const Case cases[] = {{"true", "+7", true, 7}, {"TRUE", "abc", false, 0}, {"1", " 3", false, 0}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.canEmergency + " / " + c.years);
        // Each case needs a fresh account because an account may hold only one volunteer record.
        Account a = registerAndLogin(http(), {.username = "flags" + std::to_string(n++), .role = "volunteer"});
        auto r = applyForm(a, {{"can_emergency", c.canEmergency}, {"experience_years", c.years}, kycFile("a.jpg")});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(column("can_emergency", a.userId), c.storedFlag ? "1" : "0");
        EXPECT_EQ(column("experience_years", a.userId), std::to_string(c.storedYears));
    }
}

TEST_F(VolunteerTest, KycFileRules) {
    struct Case {
        std::string name;
        std::vector<FormPart> parts;
        long status;
        std::string message;  // failure message, or the stored file's extension on success
    };
    // Exactly 5 × 1,048,576 = 5,242,880 bytes, the largest size accepted.
    const std::string limit(5 * kMiB, 'k');
    // The only dot in "v1.png\\scan" sits before the backslash, and that name is refused. So the
    // extension is read only after the last path separator.
    const Case cases[] = {
        {"no file", {{"working_area", "ลำปาง"}}, 400, kMissingKyc},
        {"file under another field", {{"image", "x", "a.png"}}, 400, kMissingKyc},
        {"no extension", {kycFile("scan")}, 400, kBadExtension},
        {"pdf", {kycFile("a.pdf")}, 400, kBadExtension},
        {"dot only in the folder", {kycFile("v1.png\\scan")}, 400, kBadExtension},
        {"empty", {kycFile("a.jpg", "")}, 400, "ไฟล์ KYC ว่าง"},
        {"one byte over 5 MiB", {kycFile("a.webp", limit + "k")}, 400, "ไฟล์ KYC ต้องมีขนาดไม่เกิน 5 MB"},
        {"exactly 5 MiB", {kycFile("a.JPEG", limit)}, 200, ".jpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = applyForm(vera, c.parts);
        if (c.status != 200) {
            expectPlainError(r, c.status, c.message);
            // A refused upload leaves neither a record nor a file. The checks run after every case
            // because each case uses the same account, vera.
            EXPECT_EQ(column("COUNT(*)", vera.userId), "0");
            EXPECT_TRUE(uploadedFiles(server().uploadsDir()).empty());
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        // The only success case is the 5 MiB one. Its extension comes back lowercased (".JPEG"
        // becomes ".jpeg"), and the file keeps all 5,242,880 bytes.
        std::string image(boost::json::parse(r.body).at("id_card_image").as_string());
        EXPECT_TRUE(image.ends_with(c.message)) << image;
        EXPECT_EQ(fs::file_size(server().workDir() + image), limit.size());
    }
}

TEST_F(VolunteerTest, UnreadableMultipartBody) {
    const std::string prefix = "ไม่สามารถอ่านข้อมูลแบบ Multipart ได้: ";
    // A 10 MiB body is rejected while the form is being read. The reader's own error text follows
    // the prefix.
    expectPlainError(applyForm(vera, {kycFile("a.png", std::string(10 * kMiB, 'x'))}), 400,
                     prefix + "http: request body too large");
    Headers noBoundary = vera.auth();
    // A multipart Content-Type without a boundary parameter cannot be parsed, so the request fails
    // before any field is read.
    noBoundary.push_back("Content-Type: multipart/form-data");
    expectPlainError(http().request("POST", kRegisterPath, noBoundary, std::string("x")), 400,
                     prefix + "no multipart boundary param in Content-Type");
    EXPECT_EQ(column("COUNT(*)", vera.userId), "0");
}

TEST_F(VolunteerTest, JsonApplication) {
    struct Case {
        std::string body;
        long status;
        std::string message;
    };
    // A whitespace-only image counts as missing. Quoted numbers and quoted booleans, non-JSON text
    // and an empty body all give the same generic 400.
    const Case refused[] = {
        {R"({"id_card_image":"  \t "})", 400, kMissingKyc},
        {R"({"working_area":"ลำปาง"})", 400, kMissingKyc},
        {R"({"id_card_image":"x.png","experience_years":"3"})", 400, "ข้อมูลไม่ถูกต้อง"},
        {R"({"id_card_image":"x.png","can_emergency":"true"})", 400, "ข้อมูลไม่ถูกต้อง"},
        {"not json", 400, "ข้อมูลไม่ถูกต้อง"},
        {"", 400, "ข้อมูลไม่ถูกต้อง"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        expectPlainError(applyJson(vera, c.body), c.status, c.message);
    }
    EXPECT_EQ(column("COUNT(*)", vera.userId), "0");

    // An upper-case key is still accepted. A value that is not blank is kept with its spaces. A
    // field left out, such as available_days, is stored as an empty string.
    auto r = applyJson(vera, R"({"ID_CARD_IMAGE":" card.png ","working_area":"น่าน","experience_years":2,)"
                             R"("can_emergency":false,"can_body_retrieval":true,"available_time":"เย็น"})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("id_card_image").as_string(), " card.png ");
    EXPECT_EQ(v.at("volunteer_id").as_int64(), std::stoll(column("volunteer_id", vera.userId)));
    EXPECT_EQ(column("id_card_image", vera.userId), " card.png ");
    EXPECT_EQ(column("working_area", vera.userId), "น่าน");
    EXPECT_EQ(column("experience_years", vera.userId), "2");
    EXPECT_EQ(column("can_body_retrieval", vera.userId), "1");
    EXPECT_EQ(column("available_days", vera.userId), "");
    EXPECT_EQ(column("available_time", vera.userId), "เย็น");
}

TEST_F(VolunteerTest, AnyExistingRecordRefusesANewApplication) {
    std::int64_t id = applyOk(vera);
    for (std::string status : {"pending", "approved", "rejected"}) {
        SCOPED_TRACE(status);
        // The flag is set only for "approved", yet every status, including "rejected", blocks a
        // new application.
        setState(id, status, status == "approved", false);
        expectPlainError(applyJson(vera, R"({"id_card_image":"again.png"})"), 409, kAlreadyApplied);
        expectPlainError(applyForm(vera, {kycFile("again.png")}), 409, kAlreadyApplied);
    }
    EXPECT_EQ(column("COUNT(*)", vera.userId), "1");
    // The first record, with its image path from applyOk, is left unchanged.
    EXPECT_EQ(column("id_card_image", vera.userId), "/uploads/card.png");
    // Each refused form application had stored its KYC file first, under a name of its own; it stays.
    EXPECT_EQ(uploadedFiles(server().uploadsDir()).size(), 3u);
}

// The KYC file is written before the record; when the record cannot be written, the file
// stays.
TEST_F(VolunteerTest, KycFileStaysWhenTheRecordCannotBeWritten) {
    // The trigger makes every insert into volunteers fail with SQLSTATE 45000. The database
    // reports this as error 1644 with the text 'refused', which the service appends to its own
    // message.
    database().exec(
        "CREATE TRIGGER refuse_volunteers BEFORE INSERT ON volunteers FOR EACH ROW"
        " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    expectPlainError(applyForm(vera, {kycFile("card.png")}), 500,
                     "ไม่สามารถสร้างข้อมูลอาสาสมัครได้: Error 1644 (45000): refused");
    EXPECT_EQ(uploadedFiles(server().uploadsDir()).size(), 1u);
    EXPECT_EQ(column("COUNT(*)", vera.userId), "0");
}

// Simultaneous applications of one account: exactly one record, every other one 409.
// On the multipart path each request stored its file first, under a name of its own; all stay.
// The test locks the index gap where the account's record would go, so every request passes
// the check for an existing record and waits at its insert; the unique key then decides.
TEST_F(VolunteerTest, SimultaneousApplicationsLeaveOneRecord) {
    constexpr int kRequests = 10;
    // The server is restarted with the settings from roomForOverlap for ten requests before the
    // overlapping calls.
    ASSERT_TRUE(startServer(roomForOverlap(kRequests)).ready());
    struct Form {
        std::string name;
        bool multipart;
    };
    for (const Form& form : {Form{"json", false}, Form{"multipart", true}}) {
        SCOPED_TRACE(form.name);
        Account a = registerAndLogin(http(), {.username = "race" + form.name, .role = "volunteer"});
        std::vector<Response> replies = overlapAt(
            database(), "SELECT volunteer_id FROM volunteers WHERE user_id = ? FOR UPDATE", {a.userId},
            "INSERT INTO volunteers", kRequests, [&](int i) {
                Http client(server());
                std::string bytes = "card " + std::to_string(i);
                return form.multipart
                           ? client.multipart(kRegisterPath, {kycFile("card.jpg", bytes)}, a.auth())
                           : client.json("POST", kRegisterPath, R"({"id_card_image":")" + bytes + "\"}", a.auth());
            });

        int won = 0;
        std::string winnerImage;
        for (const Response& r : replies) {
            if (r.status == 200) {
                ++won;
                winnerImage = std::string(boost::json::parse(r.body).at("id_card_image").as_string());
            } else {
                // Every loser must get the same 409 that a sequential duplicate gets, not a
                // database error about the unique key.
                expectPlainError(r, 409, kAlreadyApplied);
            }
        }
        EXPECT_EQ(won, 1);
        EXPECT_EQ(column("COUNT(*)", a.userId), "1");
        // The record holds the winner's image path, not that of a request that wrote its file
        // later.
        EXPECT_EQ(column("id_card_image", a.userId), winnerImage);
        if (form.multipart) {
            EXPECT_TRUE(readFile(server().workDir() + winnerImage).starts_with("card ")) << winnerImage;
            std::vector<std::string> contents;
            for (const std::string& name : uploadedFiles(server().uploadsDir()))
                contents.push_back(readFile(server().uploadsDir() + "/" + name));
            std::sort(contents.begin(), contents.end());
            std::vector<std::string> sent;
            // With ten requests the indexes are single digits, so "card 0" to "card 9" is already
            // in sorted order and matches the sorted file contents.
            for (int i = 0; i < kRequests; ++i) sent.push_back("card " + std::to_string(i));
            EXPECT_EQ(contents, sent);
        }
    }
}

// ---------------------------------------------------------------- acting user, role, method

TEST_F(VolunteerTest, ActingUserRoleAndMethod) {
    struct Route {
        // For each route this holds its method, a method it refuses, the 401 message and the 403
        // message for a non-volunteer role.
        std::string path, method, wrongMethod, unauthorized, otherRole;
    };
    const Route routes[] = {
        {kRegisterPath, "POST", "GET", "ไม่พบ User ID", "บัญชีผู้ใช้งานทั่วไปไม่สามารถสมัครเป็นอาสาสมัครได้ กรุณาสร้างบัญชีอาสาสมัครใหม่"},
        {kStatusPath, "GET", "POST", "Unauthorized", "บัญชีนี้ไม่ใช่บัญชีอาสาสมัคร"},
        {kTogglePath, "POST", "GET", "Unauthorized", "บัญชีนี้ไม่ใช่บัญชีอาสาสมัคร"},
    };
    Account admin = createAdminAndLogin(database(), http(), "admin1");
    // The deleted user still holds a valid token, so the request passes the token check and then
    // fails the user lookup with a 404.
    Account gone = registerAndLogin(http(), {.username = "gone", .role = "volunteer"});
    database().exec("DELETE FROM users WHERE user_id = ?", {gone.userId});
    const std::string veraId = std::to_string(vera.userId);
    const std::string bearer = "Authorization: Bearer " + vera.token;
    const std::string body = R"({"id_card_image":"card.png"})";

    for (const Route& route : routes) {
        SCOPED_TRACE(route.path);
        auto send = [&](const std::string& method, const Headers& h) {
            return http().request(method, route.path, h, body);
        };
        // The user must come from a positive numeric X-User-ID whose token matches. Every missing
        // or mismatched combination gives the route's 401.
        const Headers unverified[] = {
            {bearer},                                              // no X-User-ID
            {"X-User-ID: ", bearer},                               // empty
            {"X-User-ID: " + veraId + "a", bearer},                // not a number
            {"X-User-ID: 0", bearer},                              // not positive
            {"X-User-ID: " + veraId},                              // no token
            {"X-User-ID: " + std::to_string(uma.userId), bearer},  // another user's token
        };
        for (const Headers& h : unverified) {
            SCOPED_TRACE(h.front());
            expectPlainError(send(route.method, h), 401, route.unauthorized);
        }
        // The query's user_id is no claim on these routes.
        expectPlainError(http().request(route.method, route.path + "?user_id=" + veraId, {bearer}, body), 401,
                         route.unauthorized);
        // Both the plain user and the admin are refused with 403, so only the volunteer role gets
        // through.
        expectPlainError(send(route.method, uma.auth()), 403, route.otherRole);
        expectPlainError(send(route.method, admin.auth()), 403, route.otherRole);
        expectPlainError(send(route.method, gone.auth()), 404, "ไม่พบข้อมูลผู้ใช้งาน");
        expectPlainError(send(route.wrongMethod, vera.auth()), 405, "Method not allowed");
    }
    // No refused request on any route left a volunteers row behind.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM volunteers"), "0");
}

// ---------------------------------------------------------------- status

// Also on a database where no review was ever written (no volunteer_reviews table yet).
TEST_F(VolunteerTest, StatusOfAPendingApplicant) {
    std::int64_t id = applyOk(vera);
    auto r = http().get(kStatusPath, vera.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // With nothing passed, the level label is the untrained one and the tier is basic.
    // total_courses is 3 here and profile_image is empty.
    EXPECT_EQ(r.body, R"({"success":true,"volunteer":{"application_status":"pending","avg_rating":0,)"
                      R"("can_body_retrieval":false,"can_emergency":false,"experience_years":0,)"
                      R"("full_name":"Vera Volunteer","is_approved":false,"is_online":false,"passed_courses":0,)"
                      R"("profile_image":"","rejection_reason":"","tier_level":"basic","total_courses":3,)"
                      R"("total_missions":0,"volunteer_id":)" +
                          std::to_string(id) +
                          R"(,"volunteer_level":"ยังไม่ผ่านการอบรม","working_area":"เชียงใหม่"}})"
                          "\n");
}

// The ratings table dropped behind the service's back is made again: the applicant is still
// shown the application rather than told there is none.
TEST_F(VolunteerTest, StatusAfterTheRatingsTableWasDropped) {
    applyOk(vera);
    // The table is removed after the application, so the status read must find it missing and
    // recreate it.
    database().exec("DROP TABLE volunteer_reviews");
    auto r = http().get(kStatusPath, vera.auth());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("volunteer").at("avg_rating").as_int64(), 0);
    // The recreated table exists and is empty.
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM volunteer_reviews"), "0");
}

TEST_F(VolunteerTest, StatusWithoutRecord) {
    expectPlainError(http().get(kStatusPath, vera.auth()), 404, "ยังไม่ได้สมัครเป็นอาสาสมัคร");
}

TEST_F(VolunteerTest, TierFollowsDistinctPassedCoursesAndIsStored) {
    std::int64_t id = applyOk(vera);
    // Failed attempts and repeated passes of one course do not count.
    database().exec("INSERT INTO volunteer_quiz_results (volunteer_id, training_id, is_passed) VALUES (?, 9, 0)", {id});
    struct Step {
        int passCourse;  // training_id passed before the read; 0 = none
        std::int64_t passed;
        std::string tier, level;
    };
    // Counts distinct passed courses: 1 gives Bronze with the basic tier, 2 gives Silver with
    // operational, and 3 or more give Gold with expert. Passing course 1 twice keeps the count at
    // 1, and passing courses 5 and 6 raises it to 4 and 5.
    const Step steps[] = {{0, 0, "basic", "ยังไม่ผ่านการอบรม"}, {1, 1, "basic", "Bronze"}, {1, 1, "basic", "Bronze"},
                          {2, 2, "operational", "Silver"},   {3, 3, "expert", "Gold"},  {5, 4, "expert", "Gold"},
                          {6, 5, "expert", "Gold"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.passCourse);
        if (s.passCourse > 0)
            database().exec(
                "INSERT INTO volunteer_quiz_results (volunteer_id, training_id, is_passed) VALUES (?, ?, 1)",
                {id, s.passCourse});
        // Setting the tier to 'stale' before each read proves that the status read writes the
        // computed tier back.
        database().exec("UPDATE volunteers SET tier_level = 'stale' WHERE volunteer_id = ?", {id});
        auto r = http().get(kStatusPath, vera.auth());
        ASSERT_EQ(r.status, 200) << r.body;
        auto v = boost::json::parse(r.body).at("volunteer");
        EXPECT_EQ(v.at("passed_courses").as_int64(), s.passed);
        EXPECT_EQ(v.at("tier_level").as_string(), s.tier);
        EXPECT_EQ(v.at("volunteer_level").as_string(), s.level);
        EXPECT_EQ(column("tier_level", vera.userId), s.tier);
    }
}

TEST_F(VolunteerTest, StatusShowsRatingsCoursesAndDecision) {
    std::int64_t id = applyOk(vera);
    // The reviews table does not exist until the first status read, so the inserts below must
    // follow it.
    ASSERT_EQ(http().get(kStatusPath, vera.auth()).status, 200);  // creates volunteer_reviews
    for (int rating : {0, 4, 5})
        database().exec(
            "INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating) VALUES (?, ?, ?, ?)",
            {rating + 1, uma.userId, id, rating});
    database().exec("INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating) VALUES (99, ?, ?, 1)",
                    {uma.userId, id + 1});  // another volunteer's
    // Courses count by distinct active title.
    database().exec(
        "INSERT INTO volunteer_training (title, is_active) VALUES ('การเก็บซากสัตว์และสุขอนามัย', 1),"
        " ('หลักสูตรใหม่', 1), ('หลักสูตรเก่า', 0)");
    database().exec(
        "UPDATE volunteers SET rejection_reason = 'เอกสารไม่ชัด', application_status = 'rejected',"
        " total_missions = 7 WHERE volunteer_id = ?",
        {id});

    auto v = boost::json::parse(http().get(kStatusPath, vera.auth()).body).at("volunteer");
    // (4 + 5) / 2 = 4.5, so the status average ignores the rating of 0 and the other volunteer's
    // rating of 1. The history's overall average counts the 0.
    EXPECT_EQ(v.at("avg_rating").as_double(), 4.5);
    // The count rises from 3 to 4. The inactive title is not counted, and the first inserted title
    // adds nothing new, because courses are counted by distinct title.
    EXPECT_EQ(v.at("total_courses").as_int64(), 4);
    EXPECT_EQ(v.at("application_status").as_string(), "rejected");
    EXPECT_EQ(v.at("rejection_reason").as_string(), "เอกสารไม่ชัด");
    EXPECT_EQ(v.at("total_missions").as_int64(), 7);
}

// ---------------------------------------------------------------- availability

TEST_F(VolunteerTest, OnlyApprovedVolunteersToggle) {
    // Before any application exists, the switch answers 404 rather than 403.
    expectPlainError(http().request("POST", kTogglePath, vera.auth()), 404, "ไม่พบข้อมูลอาสาสมัคร");
    std::int64_t id = applyOk(vera);
    struct State {
        std::string status;
        bool approved;
    };
    // Every state except status "approved" with the flag set is refused, and is_online stays 0.
    for (const State& s :
         {State{"pending", false}, State{"rejected", false}, State{"approved", false}, State{"pending", true}}) {
        SCOPED_TRACE(s.status + (s.approved ? " flagged approved" : ""));
        setState(id, s.status, s.approved, false);
        expectPlainError(http().request("POST", kTogglePath, vera.auth()), 403, kNotApproved);
        EXPECT_EQ(column("is_online", vera.userId), "0");
    }

    setState(id, "approved", true, false);
    struct Flip {
        bool online;
        std::string message;
    };
    // Each call flips the stored flag: the first turns it on and the second turns it off, with the
    // message matching the new state.
    for (const Flip& f : {Flip{true, "เปิดสถานะพร้อมรับงานแล้ว"}, Flip{false, "ปิดสถานะพร้อมรับงานแล้ว"}}) {
        auto r = http().request("POST", kTogglePath, vera.auth());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, std::string(R"({"is_online":)") + (f.online ? "true" : "false") + R"(,"message":")" +
                              f.message + R"(","success":true})" + "\n");
        EXPECT_EQ(column("is_online", vera.userId), f.online ? "1" : "0");
    }
}

}  // namespace
}  // namespace apitest
