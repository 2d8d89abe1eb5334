// Hospital reviews: one per user and hospital, the stored rating recomputed with each, the
// newest reviews with their dates, and the rating summary.
#include <fmt/format.h>

#include <boost/json.hpp>

#include <algorithm>
#include <numeric>

#include "hospital_fixture.hpp"
#include "overlap.hpp"

namespace apitest {
namespace {

// Expected server messages, compared as sent: kThanks appears in every accepted review reply, and
// kNoUser answers a caller who cannot be identified. kBadBody answers a body that does not parse
// or has a member of the wrong type, and kBadValues a rating outside 1..5 or a missing or zero
// hospital_id. kNoHospitalId answers a reader route whose hospital_id query is missing or not a
// positive number.
const std::string kThanks = "ขอบคุณสำหรับการรีวิว";
const std::string kNoUser = "ไม่พบ User ID";
const std::string kBadBody = "ข้อมูลไม่ถูกต้อง";
const std::string kBadValues = "hospital_id หรือ rating ไม่ถูกต้อง";
const std::string kNoHospitalId = "ไม่พบ hospital_id";

// Builds a review submission. The comment member is always sent, escaped through jsonString.
// Leaving the argument out sends an empty string, which the server stores as empty rather than
// NULL, as bob's row in the first test shows.
std::string reviewBody(std::int64_t hospitalId, int rating, const std::string& comment = "") {
    return fmt::format(R"({{"hospital_id":{},"rating":{},"comment":{}}})", hospitalId, rating, jsonString(comment));
}

// Expected reply to an accepted review. newRating is text placed in the JSON unquoted, so each
// caller spells the exact number form the server writes: "5" for a whole average, "4.5", or
// "4.3333" with four places.
std::string thanks(std::int64_t hospitalId, const std::string& newRating, int count) {
    return fmt::format(R"({{"hospital_id":{},"message":"{}","new_rating":{},"review_count":{},"success":true}})",
                       hospitalId, kThanks, newRating, count);
}

// Each test starts with two logged-in accounts and one hospital without reviews, the one most
// tests review and read back.
class HospitalReviewTest : public HospitalTest {
protected:
    void SetUp() override {
        HospitalTest::SetUp();
        // The accounts and the hospital are only created once the base setup has neither skipped
        // nor failed the test.
        if (IsSkipped() || HasFailure()) return;
        alice = registerAndLogin(http(), {.username = "alice", .fullName = "อลิซ"});
        bob = registerAndLogin(http(), {.username = "bob", .fullName = "บ็อบ"});
        hospital = addHospital();
    }
    // Posts the body as JSON under the account's auth headers, which the reviewer test shows are
    // enough for the route to accept the caller.
    Response submit(const Account& a, const std::string& body) {
        return http().json("POST", kReviewPath, body, a.auth());
    }
    // Reads the review list without any identification.
    Response reviews(std::int64_t id) { return http().get(kReviewsPath + "?hospital_id=" + std::to_string(id)); }
    // rating|comment|updated_at set of one user's review of the hospital.
    std::string storedReview(std::int64_t userId) {
        // One string per review: the rating, the comment with '<NULL>' standing for NULL, and 1 or
        // 0 for whether updated_at is set. For example, "5|x|0" is a first review and "5|x|1" one
        // that was replaced. When the user has no row, the tests expect "<no row>".
        return database().scalar(
            "SELECT CONCAT_WS('|', rating, COALESCE(comment, '<NULL>'), updated_at IS NOT NULL) FROM hospital_reviews"
            " WHERE hospital_id = ? AND user_id = ?",
            {hospital, userId});
    }

    // Filled by SetUp. hospital stays 0 only when SetUp returned early.
    Account alice, bob;
    std::int64_t hospital = 0;
};

// ---------------------------------------------------------------- submitting

TEST_F(HospitalReviewTest, AveragesTheReviewsIntoTheDirectory) {
    // A second hospital with a stored 4.00 and no reviews, so the listing below shows a rating
    // recomputed from reviews beside one only set in the table.
    std::int64_t steady = addHospital({.name = "steady", .rating = "4.00"});
    // An average of 5 over one review comes back as "5". The "<" in the comment is kept verbatim,
    // as the stored row shows.
    expectJson(submit(alice, reviewBody(hospital, 5, "ดีมาก <3")), 200, thanks(hospital, "5", 1));
    // (5 + 4) / 2 = 4.5, with two reviews counted.
    expectJson(submit(bob, reviewBody(hospital, 4)), 200, thanks(hospital, "4.5", 2));
    // The stored column has two places, so the same average reads "4.50" there.
    EXPECT_EQ(storedRating(hospital), "4.50");
    // The trailing 0 shows that a first review leaves updated_at NULL.
    EXPECT_EQ(storedReview(alice.userId), "5|ดีมาก <3|0");
    EXPECT_EQ(storedReview(bob.userId), "4||0");  // an absent comment is stored as sent: empty
    // Waits for the log line of bob's review. alice's submission finished before bob's began, so
    // her line must already be in the output and is only searched for.
    server().waitForStdout(fmt::format("⭐ USER {} รีวิว รพ.{} = 4 ดาว\n", bob.userId, hospital));
    EXPECT_NE(server().stdoutText().find(fmt::format("⭐ USER {} รีวิว รพ.{} = 5 ดาว\n", alice.userId, hospital)),
              std::string::npos);

    auto listed = boost::json::parse(http().get(kHospitalsPath).body).as_array();
    // Both hospitals are listed, the reviewed one first at 4.5 with its two reviews, above
    // steady's 4.00.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("hospital_id").as_int64(), hospital);
    EXPECT_EQ(listed[0].at("rating"), 4.5);
    EXPECT_EQ(listed[0].at("review_count").as_int64(), 2);
    EXPECT_EQ(listed[1].at("hospital_id").as_int64(), steady);

    // A third review: averages carry the database's four places, the stored rating its column's two.
    Account carol = registerAndLogin(http(), {.username = "carol"});
    // (5 + 4 + 4) / 3 = 13 / 3, which the reply gives as 4.3333 and the table keeps as 4.33.
    expectJson(submit(carol, reviewBody(hospital, 4)), 200, thanks(hospital, "4.3333", 3));
    EXPECT_EQ(storedRating(hospital), "4.33");
}

TEST_F(HospitalReviewTest, ASecondReviewReplacesTheFirstAndKeepsItsPlace) {
    ASSERT_EQ(submit(alice, reviewBody(hospital, 2, "ช้า")).status, 200);
    // Back-dates alice's review so it is older than bob's below. The list puts the newest first,
    // and the replacement must not move it.
    database().exec("UPDATE hospital_reviews SET created_at = '2024-01-01 09:00:00' WHERE user_id = ?", {alice.userId});
    // bob's review is written straight into the table, yet the recompute on alice's next
    // submission counts it.
    addReview(hospital, bob.userId, 4, "2024-06-01 09:00:00");

    // The replacement averages alice's new 5 with bob's 4: (5 + 4) / 2 = 4.5. The count stays 2
    // because alice's first review is replaced, not added to.
    expectJson(submit(alice, reviewBody(hospital, 5, "ดีขึ้นแล้ว")), 200, thanks(hospital, "4.5", 2));
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM hospital_reviews WHERE user_id = ?", {alice.userId}), "1");
    EXPECT_EQ(storedReview(alice.userId), "5|ดีขึ้นแล้ว|1");
    EXPECT_EQ(storedRating(hospital), "4.50");

    auto list = boost::json::parse(reviews(hospital).body);
    const auto& items = list.at("reviews").as_array();
    ASSERT_EQ(items.size(), 2u);
    // bob's June review comes before alice's January one. created_at keeps the first submission's
    // date while the comment is the new one.
    EXPECT_EQ(items[0].at("user_id").as_int64(), bob.userId);
    EXPECT_EQ(items[1].at("user_id").as_int64(), alice.userId);
    EXPECT_EQ(items[1].at("created_at").as_string(), "2024-01-01 09:00:00");
    EXPECT_EQ(items[1].at("comment").as_string(), "ดีขึ้นแล้ว");
}

TEST_F(HospitalReviewTest, RefusesBadInputAndWritesNothing) {
    const std::string absent = std::to_string(hospital + 1);
    struct Case {
        std::string body;
        long status;
        std::string message;
    };
    // Malformed or wrongly typed bodies (a string or fractional rating, a numeric comment) fail as
    // kBadBody. Well-formed bodies with a rating outside 1..5, or with a hospital_id that is 0 or
    // missing, fail as kBadValues. A positive id with no hospital gets 404.
    const Case cases[] = {
        {"", 400, kBadBody},
        {"not json", 400, kBadBody},
        {fmt::format(R"({{"hospital_id":{},"rating":"5"}})", hospital), 400, kBadBody},
        {fmt::format(R"({{"hospital_id":{},"rating":4.5}})", hospital), 400, kBadBody},
        {fmt::format(R"({{"hospital_id":{},"rating":5,"comment":1}})", hospital), 400, kBadBody},
        {reviewBody(hospital, 0), 400, kBadValues},
        {reviewBody(hospital, 6), 400, kBadValues},
        {reviewBody(hospital, -1), 400, kBadValues},
        {reviewBody(0, 5), 400, kBadValues},
        {R"({"rating":5})", 400, kBadValues},
        {reviewBody(hospital + 1, 5), 404, "ไม่พบโรงพยาบาล"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Every case is sent by alice, an accepted reviewer, so only the body decides the failure.
        expectJsonFailure(submit(alice, c.body), c.status, c.message);
    }
    EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM hospital_reviews"), "0");
    // The stored rating is still NULL: no refused submission recomputed it.
    EXPECT_EQ(storedRating(hospital), "<NULL>");

    // The boundaries are accepted.
    expectJson(submit(alice, reviewBody(hospital, 1)), 200, thanks(hospital, "1", 1));
    // Both ends of 1..5 are accepted: (1 + 5) / 2 = 3.
    expectJson(submit(bob, reviewBody(hospital, 5)), 200, thanks(hospital, "3", 2));
}

TEST_F(HospitalReviewTest, ChecksTheMethodThenTheReviewer) {
    const std::string id = std::to_string(alice.userId);
    // The bearer header alone, for cases that send the token without an X-User-ID or beside a
    // chosen one.
    const std::string token = "Authorization: Bearer " + alice.token;
    const std::string body = reviewBody(hospital, 5);
    struct Case {
        const char* name;
        std::string query;
        Headers headers;
        long status;
    };
    // The user id comes from X-User-ID, or from a user_id query only when there is no header. It
    // must be a positive number equal to the token's user, and a value with a leading space is
    // refused. Both accepted cases are alice's five-star review of one hospital, the second
    // replacing the first, so both replies show count 1 and rating 5.
    const Case cases[] = {
        {"nobody", "", {}, 401},
        {"token alone", "", {token}, 401},
        {"empty header, no query", "", {"X-User-ID:", token}, 401},
        {"header zero", "", {"X-User-ID: 0", token}, 401},
        {"header not a number", "", {"X-User-ID: abc", token}, 401},
        {"another user's id", "", {"X-User-ID: " + std::to_string(bob.userId), token}, 401},
        {"no token", "", {"X-User-ID: " + id}, 401},
        {"query with spaces", "?user_id=%20" + id, {token}, 401},
        {"header wins over the query", "?user_id=" + id, {"X-User-ID: " + std::to_string(bob.userId), token}, 401},
        {"query when no header", "?user_id=" + id, {token}, 200},
        {"header", "", alice.auth(), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The query is appended to the path, and only the case's headers are sent.
        auto r = http().json("POST", kReviewPath + c.query, body, c.headers);
        if (c.status == 200)
            expectJson(r, 200, thanks(hospital, "5", 1));
        else
            expectJsonFailure(r, c.status, kNoUser);
    }
    // The reviewer is checked before the body is read; the method before both.
    expectJsonFailure(http().json("POST", kReviewPath, "not json"), 401, kNoUser);
    // The GET carries alice's valid auth and is still refused; the PUT carries none and gets 405,
    // not 401.
    expectJsonFailure(http().request("GET", kReviewPath, alice.auth()), 405, "Method not allowed");
    expectJsonFailure(http().json("PUT", kReviewPath, body), 405, "Method not allowed");
}

// Concurrent reviews of one hospital: every submission locks the hospital's row, then
// writes its review and recomputes the stored rating in the same transaction, so the
// submissions run one after another and the last one has seen all the others. The test
// holds that row until every submission waits for it; each reply then counts the reviews
// committed before it plus its own.
TEST_F(HospitalReviewTest, ConcurrentReviewsLeaveTheTrueAverage) {
    constexpr int kUsers = 20;
    // The server is restarted with options from roomForOverlap(kUsers), and the test stops unless
    // it is ready before any account is made.
    ASSERT_TRUE(startServer(roomForOverlap(kUsers)).ready());
    std::vector<Account> users;
    for (int i = 0; i < kUsers; ++i) users.push_back(registerAndLogin(http(), {.username = fmt::format("u{}", i)}));
    std::vector<std::unique_ptr<Http>> clients;
    // Each user has an Http client of their own, so the concurrent submissions share no client.
    for (int i = 0; i < kUsers; ++i) clients.push_back(std::make_unique<Http>(server()));

    // Three rounds over the same 20 users: the first creates their reviews and the next two
    // replace them.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<Response> replies =
            overlapAt(database(), "SELECT hospital_id FROM hospitals WHERE hospital_id = ? FOR UPDATE", {hospital},
                      "SELECT hospital_id FROM hospitals WHERE hospital_id", kUsers, [&](int i) {
                          // The rating 1 + (7i + round) % 5 changes for each user from round to
                          // round; user 1 gives 3, then 4, then 5. Each round still gives each
                          // star to four users, so every round ends at an average of 3.00, but
                          // only if every replaced rating was counted.
                          return clients[i]->json("POST", kReviewPath, reviewBody(hospital, 1 + (i * 7 + round) % 5),
                                                  users[i].auth());
                      });
        std::vector<std::int64_t> counts;
        for (const auto& r : replies) {
            ASSERT_EQ(r.status, 200) << r.body;
            counts.push_back(boost::json::parse(r.body).at("review_count").as_int64());
        }
        // The first round adds the reviews one by one; later rounds replace them.
        std::sort(counts.begin(), counts.end());
        std::vector<std::int64_t> want(kUsers, kUsers);
        // With kUsers = 20, round 0 expects the counts 1..20, each once, which holds only if the
        // submissions ran one after another. Later rounds expect 20 in every reply.
        if (round == 0) std::iota(want.begin(), want.end(), 1);
        EXPECT_EQ(counts, want);

        // One review per user: replacing never added a row.
        EXPECT_EQ(database().scalar("SELECT COUNT(*) FROM hospital_reviews WHERE hospital_id = ?", {hospital}),
                  std::to_string(kUsers));
        // The average recomputed here, cast to two places like the column, must equal the stored
        // rating, so the last recompute saw every committed review.
        EXPECT_EQ(
            database().scalar("SELECT CAST(AVG(rating) AS DECIMAL(3,2)) FROM hospital_reviews WHERE hospital_id = ?",
                              {hospital}),
            storedRating(hospital));
    }
}

// A recompute that fails after the review was written undoes the review: no review is
// ever stored without the rating that counts it, whether it is new or replaces one.
TEST_F(HospitalReviewTest, AFailedRecomputeLeavesNothingHalfWritten) {
    // alice's first review, which the failed replacement below must leave in place.
    expectJson(submit(alice, reviewBody(hospital, 5, "first")), 200, thanks(hospital, "5", 1));
    const std::string aliceBefore = storedReview(alice.userId), ratingBefore = storedRating(hospital);
    // The trigger raises an error on any update of a hospitals row, so each submission fails at
    // the recompute, after its review row has been written.
    ASSERT_TRUE(now(database().db().execText("CREATE TRIGGER refuse_recompute BEFORE UPDATE ON hospitals FOR EACH ROW"
                                             " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'recompute refused'"))
                    .ok());
    // bob's submission is a new review and alice's a replacement, so both paths must be undone.
    for (const Account* who : {&bob, &alice}) {
        auto r = submit(*who, reviewBody(hospital, 1, "second"));
        // The 500 reply carries the database's error text with the trigger's message.
        expectJsonFailure(r, 500, "Error 1644 (45000): recompute refused");
    }
    EXPECT_EQ(storedReview(bob.userId), "<no row>");
    // alice's row still has her first rating and comment, and updated_at is still unset.
    EXPECT_EQ(storedReview(alice.userId), aliceBefore);
    EXPECT_EQ(storedRating(hospital), ratingBefore);
    ASSERT_TRUE(now(database().db().execText("DROP TRIGGER refuse_recompute")).ok());
    // With the trigger gone, bob's 1 beside alice's surviving 5 averages (1 + 5) / 2 = 3 over 2
    // reviews.
    expectJson(submit(bob, reviewBody(hospital, 1)), 200, thanks(hospital, "3", 2));
}

// ---------------------------------------------------------------- reading

TEST_F(HospitalReviewTest, ListsTheNewestReviewsWithTheirDates) {
    // A reviewer without a users row reads as "ผู้ใช้" with no image; a NULL comment as "".
    database().exec("UPDATE users SET profile_image = '/uploads/a.png' WHERE user_id = ?", {alice.userId});
    addReview(hospital, alice.userId, 5, "2024-03-05 07:08:09", "สะอาด & ดี");
    addReview(hospital, 999, 4, "2024-03-05 17:00:00");
    addReview(hospital, bob.userId, 4, "2024-03-05 17:00:00", "");  // same second: the later id first
    // A review of another hospital, the newest of all, which must neither appear nor count.
    addReview(hospital + 1, alice.userId, 1, "2024-03-06 00:00:00");

    auto r = reviews(hospital);
    // Looks up the review_id of one user's review of the hospital, to fill in the expected reply.
    auto row = [&](std::int64_t userId) {
        return database().scalar("SELECT review_id FROM hospital_reviews WHERE hospital_id = ? AND user_id = ?",
                                 {hospital, userId});
    };
    // Average (5 + 4 + 4) / 3 = 4.3333 with count 3. bob's empty comment and user 999's absent one
    // both read as "", and only alice has an image.
    expectJson(r, 200,
               fmt::format(R"({{"average":4.3333,"count":3,"hospital_id":{},"reviews":[)"
                           R"({{"comment":"","created_at":"2024-03-05 17:00:00","rating":4,"review_id":{},)"
                           R"("user_id":{},"user_image":"","user_name":"บ็อบ"}},)"
                           R"({{"comment":"","created_at":"2024-03-05 17:00:00","rating":4,"review_id":{},)"
                           R"("user_id":999,"user_image":"","user_name":"ผู้ใช้"}},)"
                           R"({{"comment":"สะอาด \u0026 ดี","created_at":"2024-03-05 07:08:09","rating":5,)"
                           R"("review_id":{},"user_id":{},"user_image":"/uploads/a.png","user_name":"อลิซ"}}],)"
                           R"("success":true}})",
                           hospital, row(bob.userId), bob.userId, row(999), row(alice.userId), alice.userId));
}

TEST_F(HospitalReviewTest, LeavesOutAReviewWithoutADateButAveragesIt) {
    // An installation whose created_at allows NULL.
    database().exec("ALTER TABLE hospital_reviews MODIFY created_at DATETIME NULL");
    addReview(hospital, alice.userId, 5, "2024-03-05 07:08:09");
    addReview(hospital, bob.userId, 2, "2024-03-05 08:00:00");
    // bob's review loses its date after insertion.
    database().exec("UPDATE hospital_reviews SET created_at = NULL WHERE user_id = ?", {bob.userId});
    auto list = boost::json::parse(reviews(hospital).body);
    const auto& items = list.at("reviews").as_array();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("user_id").as_int64(), alice.userId);
    // count is the number of listed reviews, 1, while the average (5 + 2) / 2 = 3.5 includes bob's
    // undated review.
    EXPECT_EQ(list.at("count").as_int64(), 1);
    EXPECT_EQ(list.at("average"), 3.5);
}

TEST_F(HospitalReviewTest, ListsAtMostFiftyButAveragesAll) {
    // Users 1000..1050, one minute apart. Only the oldest, user 1000, rates 1; the other 50 rate
    // 5.
    for (int i = 0; i < 51; ++i)
        addReview(hospital, 1000 + i, i == 0 ? 1 : 5, fmt::format("2024-01-01 00:{:02}:00", i));
    auto list = boost::json::parse(reviews(hospital).body);
    const auto& items = list.at("reviews").as_array();
    // The list stops at 50, dropping user 1000, and count follows the list rather than the total.
    ASSERT_EQ(items.size(), 50u);
    EXPECT_EQ(list.at("count").as_int64(), 50);
    // Newest first: 1050 down to 1001.
    EXPECT_EQ(items.front().at("user_id").as_int64(), 1050);
    EXPECT_EQ(items.back().at("user_id").as_int64(), 1001);
    EXPECT_EQ(list.at("average"), 4.9216);  // 251 / 51, the oldest included

    // The rating summary counts all 51.
    auto summary = boost::json::parse(http().get(kRatingPath + "?hospital_id=" + std::to_string(hospital)).body);
    EXPECT_EQ(summary.at("total").as_int64(), 51);
}

TEST_F(HospitalReviewTest, UnknownHospitalListsNothing) {
    // A hospital that does not exist and one without reviews get the same empty reply, with the
    // average 0 written as a whole number.
    expectJson(reviews(hospital + 1), 200,
               fmt::format(R"({{"average":0,"count":0,"hospital_id":{},"reviews":[],"success":true}})", hospital + 1));
    expectJson(reviews(hospital), 200,
               fmt::format(R"({{"average":0,"count":0,"hospital_id":{},"reviews":[],"success":true}})", hospital));
}

TEST_F(HospitalReviewTest, SummaryCountsEachStar) {
    // Ratings 5, 5, 4 and 1: total 4, average 15 / 4 = 3.75.
    for (auto [user, rating] : {std::pair{901, 5}, {902, 5}, {903, 4}, {904, 1}})
        addReview(hospital, user, rating, "2024-01-01 10:00:00");
    // Another hospital's 3 stays out, so star 3 counts 0.
    addReview(hospital + 1, 905, 3, "2024-01-01 10:00:00");
    // The breakdown runs from 5 stars down to 1 and lists a star even when no review has it.
    const std::string body = fmt::format(
        R"({{"average":3.75,"breakdown":[{{"star":5,"count":2}},{{"star":4,"count":1}},{{"star":3,"count":0}},)"
        R"({{"star":2,"count":0}},{{"star":1,"count":1}}],"hospital_id":{},"success":true,"total":4}})",
        hospital);
    // Served for any method.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        expectJson(http().request(method, kRatingPath + "?hospital_id=" + std::to_string(hospital)), 200, body);
    }
    // An unknown hospital gets every star at 0, a total of 0 and an average of 0.
    expectJson(http().get(kRatingPath + "?hospital_id=" + std::to_string(hospital + 7)), 200,
               fmt::format(R"({{"average":0,"breakdown":[{{"star":5,"count":0}},{{"star":4,"count":0}},)"
                           R"({{"star":3,"count":0}},{{"star":2,"count":0}},{{"star":1,"count":0}}],)"
                           R"("hospital_id":{},"success":true,"total":0}})",
                           hospital + 7));
}

TEST_F(HospitalReviewTest, ReadersRefuseABadHospitalId) {
    // Each query leaves hospital_id missing, empty, not positive, not a number, starting with a
    // space (%20), or under another name. Both readers refuse all of them alike.
    for (const char* query :
         {"", "?hospital_id=", "?hospital_id=0", "?hospital_id=-1", "?hospital_id=x", "?hospital_id=%201", "?id=1"}) {
        SCOPED_TRACE(query);
        expectJsonFailure(http().get(kReviewsPath + query), 400, kNoHospitalId);
        expectJsonFailure(http().get(kRatingPath + query), 400, kNoHospitalId);
    }
    // Unlike the rating summary, the review list refuses POST, even with a valid id.
    expectJsonFailure(http().request("POST", kReviewsPath + "?hospital_id=1"), 405, "Method not allowed");
}

}  // namespace
}  // namespace apitest
