#pragma once
// The records every case change writes: timeline entries (case_tracking) and
// notifications. Intake opens a case's timeline; each later change runs in one
// transaction with its report update, its new current entry and its notification.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "db/sql.hpp"
#include "store/store.hpp"

namespace pawlert {

// Opens a case's timeline: the first current entry "pending" / "รอการรับเรื่อง", order 1,
// created by "user". Completes with "" or the error text.
core::Task<std::string> openTimeline(store::Store& store, std::string_view reportType, std::int64_t reportId);

struct TimelineEntry {
    std::string_view status;
    std::string_view description;
    int order = 0;
    std::string_view createdBy = "volunteer";
};

// The outcome of moving a case's current entry; each caller decides which failure ends it.
struct TimelineStep {
    std::string closeError;  // clearing is_current on the case's entries
    std::string addError;    // inserting the new current entry
};

// Inside the transaction of the change it records: clears is_current on every entry of
// the case (same report_id and report_type), then adds the new current entry with
// created_at the database's current time. Both steps always run, so a caller that
// tolerates a failed close still gets its entry; one that does not rolls back.
core::Task<TimelineStep> advanceTimeline(sql::Tx& tx, std::string_view reportType, std::int64_t reportId, const TimelineEntry& e);

struct Notification {
    std::int64_t userId = 0;
    std::string_view title;
    std::string_view message;
    std::int64_t referenceId = 0;
    std::string_view type = "system";
};

// Writes one unread notification, outside or inside a transaction. Completes with "" or the error.
core::Task<std::string> insertNotification(store::Store& store, const Notification& n);
core::Task<std::string> insertNotification(sql::Tx& tx, const Notification& n);

}  // namespace pawlert
