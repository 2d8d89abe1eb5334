/*
 * Checks login names against the users table with one counting query, and hands the e-mail upgrade
 * to the store's migration of that table.
 */
#include "store/accounts.hpp"

#include "store/tables.hpp"

namespace pawlert::store {
namespace {

constexpr std::string_view kCountNameUses =
    "SELECT COUNT(*) AS uses FROM users"
    " WHERE user_id <> ? AND (username IN (?, ?) OR email_key IN (?, ?))";

struct NameUsesRow {
    std::int64_t uses = 0;
    static constexpr auto columns = std::tuple{col("uses", &NameUsesRow::uses)};
};

}  // namespace

std::string upgradeUserEmails(Store& store) { return store.migrate(table::kUsers); }

core::Task<NameCheck> loginNameTaken(Store& store, std::string_view first, std::string_view second,
                                     std::int64_t exceptUserId) {
    // Each name is bound twice, once for username and once for email_key, in the order of the
    // placeholders after exceptUserId.
    One<NameUsesRow> res =
        co_await store.selectOne<NameUsesRow>(kCountNameUses, exceptUserId, first, second, first, second);
    if (!res.ok()) co_return NameCheck{false, res.error};
    co_return NameCheck{res.row && res.row->uses > 0, {}};
}

}  // namespace pawlert::store
