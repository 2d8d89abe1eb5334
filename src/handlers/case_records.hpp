#pragma once
// The records every case change writes: timeline entries (case_tracking) and
// notifications. Intake opens a case's timeline; each later change runs in one
// transaction with its report update, its new current entry and its notification.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sql.hpp"

namespace pawlert {

// The create-if-absent statements of the two tables (utf8mb4 whatever the database's
// default: titles carry emoji and Thai text).
inline constexpr std::string_view kCreateTrackingTable =
    "CREATE TABLE IF NOT EXISTS case_tracking ("
    " tracking_id INT PRIMARY KEY AUTO_INCREMENT,"
    " report_id INT NOT NULL,"
    " report_type ENUM('emergency', 'deceased') NOT NULL,"
    " status VARCHAR(50) NOT NULL,"
    " status_description TEXT,"
    " status_order INT DEFAULT 0,"
    " is_current BOOLEAN DEFAULT FALSE,"
    " created_by ENUM('system', 'user', 'volunteer', 'admin') DEFAULT 'system',"
    " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " INDEX idx_case_tracking_report (report_id, report_type)"
    ") DEFAULT CHARSET=utf8mb4";

inline constexpr std::string_view kCreateNotificationsTable =
    "CREATE TABLE IF NOT EXISTS notifications ("
    " notification_id INT PRIMARY KEY AUTO_INCREMENT,"
    " user_id INT NOT NULL,"
    " title VARCHAR(200) NOT NULL,"
    " message TEXT NOT NULL,"
    " is_read BOOLEAN DEFAULT FALSE,"
    " notification_type ENUM('fundraising', 'system', 'approval') DEFAULT 'system',"
    " reference_id INT DEFAULT NULL,"
    " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " INDEX idx_notifications_user_id (user_id),"
    " INDEX idx_notifications_user_created (user_id, created_at),"
    " INDEX idx_notifications_is_read (is_read),"
    " INDEX idx_notifications_reference (reference_id, notification_type)"
    ") DEFAULT CHARSET=utf8mb4";

// Create-if-absent of case_tracking; prints "⚠️ createTrackingTable ERROR: <error>" on failure.
void createTrackingTable();
// Create-if-absent of notifications; the outcome is ignored.
void createNotificationsTable();

// Opens a case's timeline: the first current entry "pending" / "รอการรับเรื่อง", order 1,
// created by "user". Returns "" or the error text.
std::string openTimeline(std::string_view reportType, std::int64_t reportId);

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
TimelineStep advanceTimeline(sql::Tx& tx, std::string_view reportType, std::int64_t reportId, const TimelineEntry& e);

struct Notification {
    std::int64_t userId = 0;
    std::string_view title;
    std::string_view message;
    std::int64_t referenceId = 0;
    std::string_view type = "system";
};

// Writes one unread notification, outside or inside a transaction. Returns "" or the error.
std::string insertNotification(sql::Database& db, const Notification& n);
std::string insertNotification(sql::Tx& tx, const Notification& n);

}  // namespace pawlert
