// Administrators' oversight of accounts: the list of users, optionally by role, and one
// user's emergency reports.
#include <string>

#include "core/reply.hpp"
#include "handlers/administration/administration.hpp"
#include "routes/route.hpp"

namespace pawlert {
namespace {

// Newest accounts first; the id breaks ties between accounts created in the same second.
// The 500 are picked from the index on created_at alone and sorted before their rows are
// read (sorting the joined rows would need a temporary table on disk for the TEXT column).
constexpr std::string_view kSelectUsers =
    "SELECT u.user_id, u.username, u.full_name, u.email, u.phone, COALESCE(u.role, 'user') AS role,"
    " COALESCE(u.is_verified, 0) AS is_verified, COALESCE(u.profile_image, '') AS profile_image, u.created_at"
    " FROM (SELECT user_id, created_at FROM users ORDER BY created_at DESC, user_id DESC LIMIT 500) newest"
    " JOIN users u ON u.user_id = newest.user_id ORDER BY newest.created_at DESC, newest.user_id DESC";
// The role is compared with the stored column: a NULL role is not matched by "user".
constexpr std::string_view kSelectUsersByRole =
    "SELECT user_id, username, full_name, email, phone, COALESCE(role, 'user') AS role,"
    " COALESCE(is_verified, 0) AS is_verified, COALESCE(profile_image, '') AS profile_image, created_at"
    " FROM users WHERE role = ? ORDER BY created_at DESC, user_id DESC LIMIT 500";

constexpr std::string_view kSelectUserReports =
    "SELECT report_id, case_code, animal_type, COALESCE(injury_description, '') AS injury_description,"
    " COALESCE(location_address, '') AS location_address, COALESCE(province, '') AS province,"
    " COALESCE(status, 'pending') AS status, created_at"
    " FROM emergency_reports WHERE user_id = ? ORDER BY created_at DESC, report_id DESC";

// "YYYY-MM-DD HH:MM:SS" of a date-time column (the database's wall-clock value).
std::string plainDateTime(const sql::Row& row) { return row.str("created_at"); }

}  // namespace

void GetAdminUsers(Context& ctx) {
    std::string role = ctx.req.query("role");
    sql::Result res = role.empty() || role == "all" ? ctx.store().execute(kSelectUsers)
                                                    : ctx.store().execute(kSelectUsersByRole, role);
    if (!res) return ctx.fail(500, "Database error: " + res.error);

    json::Array users;
    for (const sql::Row& row : res.rows) {
        // Accounts missing one of these columns cannot be shown.
        if (row.isNull("username") || row.isNull("full_name") || row.isNull("email") || row.isNull("phone") ||
            row.isNull("created_at"))
            continue;
        users.push_back(json::Map{{"created_at", plainDateTime(row)},
                                  {"email", row.str("email")},
                                  {"full_name", row.str("full_name")},
                                  {"is_verified", row.boolean("is_verified")},
                                  {"phone", row.str("phone")},
                                  {"profile_image", row.str("profile_image")},
                                  {"role", row.str("role")},
                                  {"user_id", row.i64("user_id")},
                                  {"username", row.str("username")}});
    }
    std::size_t count = users.size();
    ctx.reply(json::Map{{"count", count}, {"success", true}, {"users", std::move(users)}});
}

void GetAdminUserHistory(Context& ctx) {
    std::string idText = ctx.req.query("user_id");
    if (idText.empty()) return ctx.fail(400, "Missing user_id");
    // Zero and negative ids are accepted and find nothing; ids beyond 64 bits are refused.
    std::int64_t userId = 0;
    if (!parseInt(idText, userId).empty()) return ctx.fail(400, "Invalid user_id");

    sql::Result res = ctx.store().execute(kSelectUserReports, userId);
    if (!res) return ctx.fail(500, "Database error: " + res.error);

    json::Array reports;
    for (const sql::Row& row : res.rows) {
        if (row.isNull("case_code") || row.isNull("animal_type") || row.isNull("created_at")) continue;
        reports.push_back(json::Map{{"animal_type", row.str("animal_type")},
                                    {"case_code", row.str("case_code")},
                                    {"created_at", plainDateTime(row)},
                                    {"injury_description", row.str("injury_description")},
                                    {"location_address", row.str("location_address")},
                                    {"province", row.str("province")},
                                    {"report_id", row.i64("report_id")},
                                    {"status", row.str("status")}});
    }
    std::size_t count = reports.size();
    ctx.reply(json::Map{{"count", count}, {"reports", std::move(reports)}, {"success", true}});
}

}  // namespace pawlert
