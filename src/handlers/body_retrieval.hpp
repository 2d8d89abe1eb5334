#pragma once
// Pieces shared by the body-retrieval handlers: the display code of a deceased report,
// the progress statuses with their timeline entries, the volunteer role check and the
// JSON failure object.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/reply.hpp"
#include "store/cases.hpp"
#include "store/identity.hpp"

namespace pawlert {

// "BR-" and the report id zero-padded to at least four digits (BR-0007, BR-12345).
inline std::string deceasedCaseCode(std::int64_t reportId) { return fmt::format("BR-{:04d}", reportId); }

// The statuses a volunteer may set on a deceased report, each with the timeline entry it writes.
inline constexpr TimelineEntry kBodyRetrievalSteps[] = {
    {.status = "accepted", .description = "รับเคสแล้ว", .order = 1},
    {.status = "arriving", .description = "กำลังเดินทาง", .order = 2},
    {.status = "arrived", .description = "ถึงจุดเกิดเหตุ", .order = 3},
    {.status = "collected", .description = "เก็บกู้ซากแล้ว", .order = 4},
    {.status = "completed", .description = "เสร็จสิ้น", .order = 5},
};
// Acceptance records the same entry as the "accepted" step.
inline constexpr const TimelineEntry& kAcceptedStep = kBodyRetrievalSteps[0];
inline constexpr const TimelineEntry& kCompletedStep = kBodyRetrievalSteps[4];

// True when the user's role can be read and is "volunteer".
inline bool hasVolunteerRole(std::int64_t userId) {
    RoleResult role = getUserRole(userId);
    return role.ok() && role.role == "volunteer";
}

}  // namespace pawlert
