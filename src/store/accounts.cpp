#include "store/accounts.hpp"

#include "core/log.hpp"

namespace pawlert::store {
namespace {

constexpr std::string_view kHasEmailKey =
    "SELECT COUNT(*) AS present FROM information_schema.COLUMNS"
    " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'users' AND COLUMN_NAME = 'email_key'";
constexpr std::string_view kAddEmailKey =
    "ALTER TABLE users ADD COLUMN email_key VARCHAR(255) AS (NULLIF(email, '')) PERSISTENT INVISIBLE,"
    " DROP INDEX IF EXISTS uq_users_email, ADD UNIQUE KEY uq_users_email (email_key),"
    " ADD KEY IF NOT EXISTS idx_users_email (email)";

constexpr std::string_view kCountNameUses =
    "SELECT COUNT(*) AS uses FROM users"
    " WHERE user_id <> ? AND (username IN (?, ?) OR email_key IN (?, ?))";

}  // namespace

std::string upgradeUserEmails(Store& store) {
    sql::Result has = store.execute(kHasEmailKey);
    if (!has) return has.error;
    if (has.first() && has.first()->i64("present") > 0) return {};
    if (sql::Result alter = store.db().execText(kAddEmailKey); !alter) return alter.error;
    log::processBlocking("table users: e-mail addresses are unique only when not blank (column email_key added)");
    return {};
}

NameCheck loginNameTaken(Store& store, std::string_view first, std::string_view second, std::int64_t exceptUserId) {
    sql::Result res = store.execute(kCountNameUses, exceptUserId, first, second, first, second);
    if (!res) return {false, res.error};
    return {res.first() && res.first()->i64("uses") > 0, {}};
}

}  // namespace pawlert::store
