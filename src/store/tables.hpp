#pragma once
// The registry of every table the service creates itself. Each is declared once, with the
// character set and collation of db/schema.sql, so that queries joining these tables with
// the installation's tables never compare text of two collations.
#include <span>
#include <string>
#include <string_view>

namespace pawlert::store {

inline constexpr std::string_view kCharset = "utf8mb4";
inline constexpr std::string_view kCollation = "utf8mb4_unicode_ci";

struct TableDef {
    std::string_view name;
    // The column and index list between the parentheses of CREATE TABLE.
    std::string_view body;
    // Statements run after every ensure of the table (idempotent seeding), or empty.
    std::string_view seed = {};
};

// Table names, for the callers that ensure one table by name.
namespace table {
inline constexpr std::string_view kNotifications = "notifications";
inline constexpr std::string_view kSystemSettings = "system_settings";
inline constexpr std::string_view kPasswordResetOtps = "password_reset_otps";
inline constexpr std::string_view kCaseTracking = "case_tracking";
inline constexpr std::string_view kVolunteerReviews = "volunteer_reviews";
inline constexpr std::string_view kSharedCases = "shared_cases";
inline constexpr std::string_view kSosCalls = "sos_calls";
inline constexpr std::string_view kSessionTokens = "session_tokens";
inline constexpr std::string_view kTokenRevocations = "token_revocations";
inline constexpr std::string_view kCaseCodeDays = "case_code_days";
inline constexpr std::string_view kAttemptCounts = "attempt_counts";
// The installation's accounts table (db/schema.sql): not created here, but migrated.
inline constexpr std::string_view kUsers = "users";
}  // namespace table

// A column that tables made by an earlier version lack. The table's current definition has
// it; a table without it is altered once, its rows filled in when there is a fill, and a line
// logged: "table T: column C added (note: rows filled)" with a fill, else "table T: note
// (column C added)".
struct ColumnMigration {
    std::string_view table;
    std::string_view column;
    std::string_view alter;
    std::string_view fill;  // fills the new column of the existing rows, or empty
    std::string_view note;  // the log line's account of the change
    // A unique key over the column, made once the column exists (and again at each start until
    // it is made): existing rows may keep it from being made, which leaves the column in use.
    std::string_view key;        // its name, or empty
    std::string_view keyChange;  // the statement that makes it
};

// Every migration, in the order they run. A service table's run whenever it is ensured; an
// installation table's when the store is asked to migrate it (Store::migrate).
std::span<const ColumnMigration> columnMigrations();

// Every service-created table, in the order they are ensured.
std::span<const TableDef> serviceTables();
// The definition of one table, or nullptr.
const TableDef* findTable(std::string_view name);

// "CREATE TABLE IF NOT EXISTS name (body) ENGINE=InnoDB DEFAULT CHARSET=... COLLATE=..."
std::string createStatement(const TableDef& t);

}  // namespace pawlert::store
