// Administrators' oversight of accounts: the list of users, optionally by role, and one
// user's emergency reports.
#include <string>

#include "core/text.hpp"
#include "handlers/administration/administration.hpp"
#include "routes/route.hpp"
#include "store/rows_administration.hpp"

namespace pawlert {
namespace {

using namespace store::administration;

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

}  // namespace

core::Task<void> GetAdminUsers(Context& ctx) {
    std::string role = ctx.req.query("role");
    // Accounts missing their username, name, e-mail, phone or creation time cannot be shown.
    store::Rows<AdminUser> res;
    if (role.empty() || role == "all")
        res = co_await ctx.store().select<AdminUser>(kSelectUsers);
    else
        res = co_await ctx.store().select<AdminUser>(kSelectUsersByRole, role);
    if (!res.ok()) co_return ctx.fail(500, "Database error: " + res.error);

    json::Array users;
    for (const AdminUser& u : res) {
        users.push_back(json::Map{{"created_at", u.created_at},
                                  {"email", u.email},
                                  {"full_name", u.full_name},
                                  {"is_verified", u.is_verified},
                                  {"phone", u.phone},
                                  {"profile_image", u.profile_image},
                                  {"role", u.role},
                                  {"user_id", u.user_id},
                                  {"username", u.username}});
    }
    std::size_t count = users.size();
    ctx.reply(json::Map{{"count", count}, {"success", true}, {"users", std::move(users)}});
}

core::Task<void> GetAdminUserHistory(Context& ctx) {
    std::string idText = ctx.req.query("user_id");
    if (idText.empty()) co_return ctx.fail(400, "Missing user_id");
    // Zero and negative ids are accepted and find nothing; ids beyond 64 bits are refused.
    std::int64_t userId = 0;
    if (!parseInt(idText, userId).empty()) co_return ctx.fail(400, "Invalid user_id");

    // Reports without a case code, animal type or creation time are left out.
    auto res = co_await ctx.store().select<UserReport>(kSelectUserReports, userId);
    if (!res.ok()) co_return ctx.fail(500, "Database error: " + res.error);

    json::Array reports;
    for (const UserReport& r : res) {
        reports.push_back(json::Map{{"animal_type", r.animal_type},
                                    {"case_code", r.case_code},
                                    {"created_at", r.created_at},
                                    {"injury_description", r.injury_description},
                                    {"location_address", r.location_address},
                                    {"province", r.province},
                                    {"report_id", r.report_id},
                                    {"status", r.status}});
    }
    std::size_t count = reports.size();
    ctx.reply(json::Map{{"count", count}, {"reports", std::move(reports)}, {"success", true}});
}

}  // namespace pawlert
