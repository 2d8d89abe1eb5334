#pragma once
// The one volunteer lookup: a user's volunteer record, read by named columns.
#include <cstdint>
#include <optional>
#include <string>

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
};

struct VolunteerLookup {
    std::optional<Volunteer> volunteer;  // empty: no record (or none approved, when asked)
    std::string error;                   // database error text
    bool ok() const { return error.empty(); }
};

enum class Approval { Any, ApprovedOnly };

// The volunteer record of a user account (at most one exists per account).
[[nodiscard]] VolunteerLookup findVolunteerByUser(Store& store, std::int64_t userId, Approval approval = Approval::Any);

}  // namespace pawlert::store
