#pragma once
// The one volunteer lookup: a user's volunteer record, read as a typed row.
#include <cstdint>
#include <optional>
#include <string>

#include "core/task.hpp"
#include "store/store.hpp"

namespace pawlert::store {

struct Volunteer {
    std::int64_t volunteerId = 0;
    std::int64_t userId = 0;
    std::string workingArea;  // "" when NULL
    bool isApproved = false;
    bool isOnline = false;
    std::string applicationStatus;
    std::string tierLevel;
    static constexpr auto columns = std::tuple{
        col("volunteer_id", &Volunteer::volunteerId),
        col("user_id", &Volunteer::userId),
        col("working_area", &Volunteer::workingArea),
        col("is_approved", &Volunteer::isApproved),
        col("is_online", &Volunteer::isOnline),
        col("application_status", &Volunteer::applicationStatus),
        col("tier_level", &Volunteer::tierLevel),
    };
};

struct VolunteerLookup {
    std::optional<Volunteer> volunteer;  // empty: no record (or none approved, when asked)
    std::string error;                   // database error text
    bool ok() const { return error.empty(); }
};

enum class Approval { Any, ApprovedOnly };

// The volunteer record of a user account (at most one exists per account).
[[nodiscard]] core::Task<VolunteerLookup> findVolunteerByUser(Store& store, std::int64_t userId,
                                                              Approval approval = Approval::Any);

}  // namespace pawlert::store
