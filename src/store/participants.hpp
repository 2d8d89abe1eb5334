#pragma once
// Who takes part in a case: the people who may write in its conversation, look up its
// reporter and see its volunteer's contact details.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "store/store.hpp"

namespace pawlert::store {

struct Participation {
    bool participant = false;
    std::string error;  // database error text
    bool ok() const { return error.empty(); }
};

// Whether the user takes part in the case: the report's reporter (its user_id), a volunteer
// assigned to it (the report's assigned_volunteer_id, or a case_assignments row for that
// report and kind), or an administrator. The report is read from deceased_reports when the
// kind is "deceased" and from emergency_reports otherwise; a report that does not exist has
// no participants.
[[nodiscard]] core::Task<Participation> caseParticipant(Store& store, std::string_view reportType,
                                                        std::int64_t reportId, std::int64_t userId);

}  // namespace pawlert::store
