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

VolunteerLookup findVolunteerByUser(Store& store, std::int64_t userId, Approval approval) {
    sql::Result res = store.execute(approval == Approval::ApprovedOnly ? kSelectApprovedByUser : kSelectByUser, userId);
    if (!res) return {std::nullopt, res.error};
    const sql::Row* row = res.first();
    if (!row) return {};
    return {Volunteer{.volunteerId = row->i64("volunteer_id"),
                      .userId = row->i64("user_id"),
                      .workingArea = row->str("working_area"),
                      .isApproved = row->boolean("is_approved"),
                      .isOnline = row->boolean("is_online"),
                      .applicationStatus = row->str("application_status"),
                      .tierLevel = row->str("tier_level")},
            {}};
}

}  // namespace pawlert::store
