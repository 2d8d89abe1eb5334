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
}  // namespace table

// Every service-created table, in the order they are ensured.
std::span<const TableDef> serviceTables();
// The definition of one table, or nullptr.
const TableDef* findTable(std::string_view name);

// "CREATE TABLE IF NOT EXISTS name (body) ENGINE=InnoDB DEFAULT CHARSET=... COLLATE=..."
std::string createStatement(const TableDef& t);

}  // namespace pawlert::store
