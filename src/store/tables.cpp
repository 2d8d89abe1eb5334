#include "store/tables.hpp"

#include <array>

#include <fmt/format.h>

namespace pawlert::store {
namespace {

constexpr std::array kTables = {
    TableDef{table::kNotifications,
             "notification_id INT PRIMARY KEY AUTO_INCREMENT,"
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
             " INDEX idx_notifications_reference (reference_id, notification_type)"},
    // The seed takes one parameter: the QR-code image address of the installation.
    TableDef{table::kSystemSettings,
             "setting_id INT PRIMARY KEY AUTO_INCREMENT,"
             " setting_key VARCHAR(50) UNIQUE NOT NULL,"
             " setting_value TEXT,"
             " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP",
             "INSERT IGNORE INTO system_settings (setting_key, setting_value) VALUES"
             " ('bank_name', 'ธนาคารกรุงไทย'),"
             " ('bank_account', '123-4-56789-0'),"
             " ('account_holder', 'มูลนิธิ Pawlert'),"
             " ('qr_code_url', ?)"},
    TableDef{table::kPasswordResetOtps,
             "id INT AUTO_INCREMENT PRIMARY KEY,"
             " user_id INT NOT NULL,"
             " email VARCHAR(255) NOT NULL,"
             " otp VARCHAR(6) NOT NULL,"
             " expires_at DATETIME NOT NULL,"
             " used BOOLEAN DEFAULT FALSE,"
             " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
             " INDEX idx_reset_email (email),"
             " INDEX idx_reset_user (user_id)"},
    TableDef{table::kCaseTracking,
             "tracking_id INT PRIMARY KEY AUTO_INCREMENT,"
             " report_id INT NOT NULL,"
             " report_type ENUM('emergency', 'deceased') NOT NULL,"
             " status VARCHAR(50) NOT NULL,"
             " status_description TEXT,"
             " status_order INT DEFAULT 0,"
             " is_current BOOLEAN DEFAULT FALSE,"
             " created_by ENUM('system', 'user', 'volunteer', 'admin') DEFAULT 'system',"
             " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
             " INDEX idx_case_tracking_report (report_id, report_type),"
             // the administrators' counts of current entries by status (and of today's)
             " INDEX idx_case_tracking_current (is_current, status, created_at)"},
    TableDef{table::kVolunteerReviews,
             "review_id BIGINT PRIMARY KEY AUTO_INCREMENT,"
             " assignment_id INT NOT NULL,"
             " user_id INT NOT NULL,"
             " volunteer_id INT NOT NULL,"
             " report_type ENUM('emergency', 'deceased') NOT NULL DEFAULT 'emergency',"
             " rating INT NOT NULL,"
             " comment TEXT,"
             " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
             " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
             " UNIQUE KEY uq_review_assignment_user (assignment_id, user_id, report_type),"
             " KEY idx_volunteer_reviews_volunteer (volunteer_id)"},
    TableDef{table::kSharedCases,
             "share_id INT PRIMARY KEY AUTO_INCREMENT,"
             " user_id INT NOT NULL,"
             " report_id INT NOT NULL,"
             " report_type ENUM('emergency', 'deceased') NOT NULL,"
             " share_platform VARCHAR(50) NOT NULL,"
             " share_url VARCHAR(255) NOT NULL,"
             " share_title VARCHAR(200),"
             " share_description TEXT,"
             " share_image_url VARCHAR(255),"
             " is_fundraising BOOLEAN DEFAULT FALSE,"
             " fundraising_goal DECIMAL(15,2),"
             " fundraising_bank_account VARCHAR(50),"
             " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
             " is_approved BOOLEAN DEFAULT FALSE,"
             " approved_by INT NULL,"
             " approved_at TIMESTAMP NULL,"
             // the newest share of a report (the public approval check)
             " INDEX idx_shared_cases_report (report_id, report_type, created_at)"},
    TableDef{table::kSosCalls,
             "sos_id INT PRIMARY KEY AUTO_INCREMENT,"
             " user_id INT NOT NULL,"
             " gps_lat DECIMAL(10,8) NOT NULL,"
             " gps_lng DECIMAL(11,8) NOT NULL,"
             " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
    // Session tokens: only the SHA-256 digest of each token is kept.
    TableDef{table::kSessionTokens,
             "token_hash CHAR(64) CHARACTER SET ascii NOT NULL PRIMARY KEY,"
             " user_id INT NOT NULL,"
             " issued_at DATETIME NOT NULL,"
             " expires_at DATETIME NOT NULL,"
             " KEY idx_session_tokens_user (user_id)"},
    // One row per revocation of an account's tokens, read by every process once a second so
    // that each drops the account's cached tokens; rows older than an hour are deleted.
    TableDef{table::kTokenRevocations,
             "id BIGINT AUTO_INCREMENT PRIMARY KEY,"
             " user_id INT NOT NULL,"
             " created_at DATETIME NOT NULL,"
             " INDEX idx_token_revocations_created (created_at)"},
    // Per local date (YYYYMMDD) of emergency case codes, the day's base: the report id and
    // the daily number that report would have had; later reports count on from there.
    TableDef{table::kCaseCodeDays,
             "code_date CHAR(8) NOT NULL PRIMARY KEY,"
             " base_report_id BIGINT NOT NULL,"
             " base_number BIGINT NOT NULL"},
    // Attempts counted per key within a window (logins, password resets): the key's digest
    // under a scope, its count and the end of its window. Rows whose window has ended mean
    // nothing and are deleted from time to time.
    TableDef{table::kAttemptCounts,
             "scope VARCHAR(32) CHARACTER SET ascii NOT NULL,"
             " key_digest CHAR(64) CHARACTER SET ascii NOT NULL,"
             " attempts INT NOT NULL,"
             " window_end DATETIME(6) NOT NULL,"
             " PRIMARY KEY (scope, key_digest),"
             " KEY idx_attempt_counts_window_end (window_end)"},
};

constexpr ColumnMigration kMigrations[] = {
    // Reviews remember the kind of report they are about: emergency and deceased reports
    // number independently, so an id alone can name two cases. Earlier reviews resolved an
    // id to the emergency report when one existed, and to the deceased report otherwise.
    {table::kVolunteerReviews, "report_type",
     "ALTER TABLE volunteer_reviews"
     " ADD COLUMN report_type ENUM('emergency', 'deceased') NOT NULL DEFAULT 'emergency' AFTER volunteer_id,"
     " DROP INDEX uq_review_assignment_user,"
     " ADD UNIQUE KEY uq_review_assignment_user (assignment_id, user_id, report_type)",
     "UPDATE volunteer_reviews vr SET vr.report_type = 'deceased'"
     " WHERE NOT EXISTS (SELECT 1 FROM emergency_reports e WHERE e.report_id = vr.assignment_id)"
     " AND EXISTS (SELECT 1 FROM deceased_reports d WHERE d.report_id = vr.assignment_id)",
     "reviews of deceased reports", {}, {}},
    // E-mail addresses are unique only when not blank: the generated column email_key holds
    // NULLIF(email, '') and carries the unique key in place of one on email. The lookups use
    // the column at once; an installation whose rows share an address gets the key once they
    // no longer do (until then the registration and profile checks keep new ones apart).
    {table::kUsers, "email_key",
     "ALTER TABLE users ADD COLUMN email_key VARCHAR(255) AS (NULLIF(email, '')) PERSISTENT INVISIBLE,"
     " ADD KEY IF NOT EXISTS idx_users_email (email)",
     {},
     "e-mail addresses are unique only when not blank", "uq_users_email",
     "ALTER TABLE users DROP INDEX IF EXISTS uq_users_email, ADD UNIQUE KEY uq_users_email (email_key)"},
};

}  // namespace

std::span<const ColumnMigration> columnMigrations() { return kMigrations; }

std::span<const TableDef> serviceTables() { return kTables; }

const TableDef* findTable(std::string_view name) {
    for (const TableDef& t : kTables)
        if (t.name == name) return &t;
    return nullptr;
}

std::string createStatement(const TableDef& t) {
    return fmt::format("CREATE TABLE IF NOT EXISTS {} ({}) ENGINE=InnoDB DEFAULT CHARSET={} COLLATE={}", t.name, t.body,
                       kCharset, kCollation);
}

}  // namespace pawlert::store
