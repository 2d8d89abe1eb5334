/*
 * Looks up the one volunteer row of a user account, optionally only an approved one, and returns
 * it as a typed Volunteer together with any database error text.
 */
#include "store/volunteers.hpp"

namespace pawlert::store {
namespace {

constexpr std::string_view kSelectByUser =
    "SELECT volunteer_id, user_id, COALESCE(working_area, '') AS working_area, is_approved, is_online,"
    " application_status, tier_level FROM volunteers WHERE user_id = ? LIMIT 1";
constexpr std::string_view kSelectApprovedByUser =
    "SELECT volunteer_id, user_id, COALESCE(working_area, '') AS working_area, is_approved, is_online,"
    " application_status, tier_level FROM volunteers WHERE user_id = ? AND is_approved = 1 LIMIT 1";

}  // namespace

core::Task<VolunteerLookup> findVolunteerByUser(Store& store, std::int64_t userId, Approval approval) {
    // The two queries differ only in the is_approved filter; COALESCE turns a NULL working_area
    // into "", which fills the string member.
    std::string_view query = approval == Approval::ApprovedOnly ? kSelectApprovedByUser : kSelectByUser;
    One<Volunteer> one = co_await store.selectOne<Volunteer>(query, userId);
    co_return VolunteerLookup{std::move(one.row), std::move(one.error)};
}

}  // namespace pawlert::store
