// Timeline entries (case_tracking) and notifications: the tables and the rows that every
// case change writes.
#include "store/cases.hpp"


namespace pawlert {
namespace {

constexpr std::string_view kCloseTimeline =
    "UPDATE case_tracking SET is_current = 0 WHERE report_id = ? AND report_type = ?";
constexpr std::string_view kAddTimelineEntry =
    "INSERT INTO case_tracking"
    " (report_id, report_type, status, status_description, status_order, is_current, created_by, created_at)"
    " VALUES (?, ?, ?, ?, ?, TRUE, ?, NOW())";

constexpr std::string_view kInsertNotification =
    "INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at)"
    " VALUES (?, ?, ?, FALSE, ?, ?, NOW())";

constexpr TimelineEntry kFirstEntry{.status = "pending", .description = "รอการรับเรื่อง", .order = 1, .createdBy = "user"};

// Both the pool and a transaction run statements through execute().
template <class Executor>
core::Task<std::string> addTimelineEntry(Executor& ex, std::string_view reportType, std::int64_t reportId,
                                         const TimelineEntry& e) {
    sql::Result r =
        co_await ex.execute(kAddTimelineEntry, reportId, reportType, e.status, e.description, e.order, e.createdBy);
    co_return r.error;
}

template <class Executor>
core::Task<std::string> addNotification(Executor& ex, const Notification& n) {
    sql::Result r = co_await ex.execute(kInsertNotification, n.userId, n.title, n.message, n.type, n.referenceId);
    co_return r.error;
}

}  // namespace

core::Task<std::string> openTimeline(store::Store& store, std::string_view reportType, std::int64_t reportId) {
    return addTimelineEntry(store, reportType, reportId, kFirstEntry);
}

// Both steps always run: callers that ignore a failed close still need the new entry,
// and callers that fail on it roll the whole transaction back.
core::Task<TimelineStep> advanceTimeline(sql::Tx& tx, std::string_view reportType, std::int64_t reportId,
                                         const TimelineEntry& e) {
    TimelineStep step;
    sql::Result closed = co_await tx.execute(kCloseTimeline, reportId, reportType);
    step.closeError = closed.error;
    step.addError = co_await addTimelineEntry(tx, reportType, reportId, e);
    co_return step;
}

core::Task<std::string> insertNotification(store::Store& store, const Notification& n) {
    return addNotification(store, n);
}
core::Task<std::string> insertNotification(sql::Tx& tx, const Notification& n) { return addNotification(tx, n); }

}  // namespace pawlert
