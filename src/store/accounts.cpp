#include "store/accounts.hpp"

#include "store/tables.hpp"

namespace pawlert::store {
namespace {

constexpr std::string_view kCountNameUses =
    "SELECT COUNT(*) AS uses FROM users"
    " WHERE user_id <> ? AND (username IN (?, ?) OR email_key IN (?, ?))";

}  // namespace

std::string upgradeUserEmails(Store& store) { return store.migrate(table::kUsers); }

NameCheck loginNameTaken(Store& store, std::string_view first, std::string_view second, std::int64_t exceptUserId) {
    sql::Result res = store.execute(kCountNameUses, exceptUserId, first, second, first, second);
    if (!res) return {false, res.error};
    return {res.first() && res.first()->i64("uses") > 0, {}};
}

}  // namespace pawlert::store
