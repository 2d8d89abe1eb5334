// The shared case records, exercised in-process against the test database: moving a
// case's timeline inside a transaction and writing notifications.
#include "store/cases.hpp"

#include "harness.hpp"

namespace apitest {
namespace {

// Fixture for the case-record tests; each test reaches the store and raw SQL through the shared
// test database.
class CaseRecordsTest : public ApiTest {
protected:
    // Returns early when the base setup skipped or failed, so nothing added after that check runs
    // against an unusable database.
    void SetUp() override {
        ApiTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
    }
    pawlert::store::Store& store() { return database().store(); }
    // The case's entries in writing order: status/created_by, with "*" marking the current one.
    std::string timeline(const char* type, int id) {
        // Ordering by tracking_id puts entries in insertion order, so the string shows the whole
        // history, e.g. "pending/user,accepted/volunteer*".
        return database().scalar(
            "SELECT GROUP_CONCAT(CONCAT(status, '/', created_by, IF(is_current, '*', '')) ORDER BY tracking_id)"
            " FROM case_tracking WHERE report_type = ? AND report_id = ?",
            {type, id});
    }
};

// Two steps shared by the tests; their order values 1 and 2 are checked back from the table.
const pawlert::TimelineEntry kAccepted{.status = "accepted", .description = "รับเคสแล้ว", .order = 1};
const pawlert::TimelineEntry kArriving{.status = "arriving", .description = "กำลังเดินทาง", .order = 2};

// Three timelines that share either the report type or the id with case emergency/5 show that
// advancing matches on both columns together.
TEST_F(CaseRecordsTest, AdvancingMovesTheCurrentEntryOfOneCaseOnly) {
    ASSERT_EQ(now(store().ensure(pawlert::store::table::kCaseTracking)), "");
    ASSERT_EQ(now(pawlert::openTimeline(store(), "emergency", 5)), "");
    ASSERT_EQ(now(pawlert::openTimeline(store(), "deceased", 5)), "");
    ASSERT_EQ(now(pawlert::openTimeline(store(), "emergency", 6)), "");

    // Each step runs in its own transaction and is committed before the next, so the second step
    // closes the entry the first one added.
    for (const auto& entry : {kAccepted, kArriving}) {
        pawlert::sql::Tx tx = now(store().db().begin());
        ASSERT_TRUE(tx.ok()) << tx.error();
        pawlert::TimelineStep step = now(pawlert::advanceTimeline(tx, "emergency", 5, entry));
        EXPECT_EQ(step.closeError, "");
        EXPECT_EQ(step.addError, "");
        ASSERT_EQ(now(tx.commit()), "");
    }
    // openTimeline starts with pending/user as current, and each advance adds a volunteer entry
    // and moves the "*" mark onto it.
    EXPECT_EQ(timeline("emergency", 5), "pending/user,accepted/volunteer,arriving/volunteer*");
    EXPECT_EQ(timeline("deceased", 5), "pending/user*");
    EXPECT_EQ(timeline("emergency", 6), "pending/user*");
    // The added row keeps the step's description and order and gets a creation time.
    EXPECT_EQ(database().scalar("SELECT CONCAT_WS('|', status_description, status_order, created_at IS NOT NULL)"
                                " FROM case_tracking WHERE status = 'arriving'"),
              "กำลังเดินทาง|2|1");

    {  // A transaction that is not committed leaves the timeline as it was.
        // The block ends without a commit, so the advance is discarded when tx goes out of scope.
        pawlert::sql::Tx tx = now(store().db().begin());
        (void)now(pawlert::advanceTimeline(tx, "emergency", 6, kAccepted));
    }
    EXPECT_EQ(timeline("emergency", 6), "pending/user*");
}

// Before the table exists, both the closing and the adding step fail with MySQL error 1146, and
// each failure is reported in its own field.
TEST_F(CaseRecordsTest, AdvancingReportsEachStepsFailureSeparately) {
    pawlert::sql::Tx tx = now(store().db().begin());
    pawlert::TimelineStep missing = now(pawlert::advanceTimeline(tx, "emergency", 1, kAccepted));
    EXPECT_TRUE(missing.closeError.starts_with("Error 1146 ")) << missing.closeError;
    EXPECT_TRUE(missing.addError.starts_with("Error 1146 ")) << missing.addError;
    now(tx.rollback());

    ASSERT_EQ(now(store().ensure(pawlert::store::table::kCaseTracking)), "");
    ASSERT_EQ(now(pawlert::openTimeline(store(), "emergency", 1)), "");
    pawlert::sql::Tx tx2 = now(store().db().begin());
    // A 51-character status is too long for the status column, so only the add step fails, with
    // MySQL error 1406; closing the pending entry still succeeds.
    std::string tooLong(51, 's');
    pawlert::TimelineStep step =
        now(pawlert::advanceTimeline(tx2, "emergency", 1, {.status = tooLong, .description = "", .order = 9}));
    EXPECT_EQ(step.closeError, "");
    EXPECT_TRUE(step.addError.starts_with("Error 1406 ")) << step.addError;
}

// The first notification gives no type, so it is stored as "system"; every row starts with is_read
// 0.
TEST_F(CaseRecordsTest, NotificationsAreWrittenUnreadThroughThePoolOrATransaction) {
    ASSERT_EQ(now(store().ensure(pawlert::store::table::kNotifications)), "");
    EXPECT_EQ(
        now(pawlert::insertNotification(store(), {.userId = 7, .title = "ชื่อ", .message = "ข้อความ", .referenceId = 42})),
        "");
    {
        pawlert::sql::Tx tx = now(store().db().begin());
        EXPECT_EQ(now(pawlert::insertNotification(
                      tx, {.userId = 8, .title = "t", .message = "m", .referenceId = 3, .type = "fundraising"})),
                  "");
        ASSERT_EQ(now(tx.commit()), "");
    }
    {
        pawlert::sql::Tx tx = now(store().db().begin());
        // This transaction is never committed, so user 9's row does not appear in the check below.
        EXPECT_EQ(now(pawlert::insertNotification(tx, {.userId = 9, .title = "t", .message = "rolled back"})), "");
    }
    EXPECT_EQ(database().scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', user_id, title, message, is_read,"
                                " notification_type, reference_id, created_at IS NOT NULL) ORDER BY user_id)"
                                " FROM notifications"),
              "7|ชื่อ|ข้อความ|0|system|42|1,8|t|m|0|fundraising|3|1");
}

}  // namespace
}  // namespace apitest
