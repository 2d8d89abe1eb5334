#pragma once
// The severity words clients send, in English and Thai, and the four stored levels "low",
// "medium", "high" and "critical". One table serves both readings.
#include <string>
#include <string_view>

namespace pawlert::store {

// Intake: every known word maps to its level ("เล็กน้อย" included); anything else is "medium".
std::string normalizeEmergencySeverity(std::string_view text);
// Case lists: known words map to their level except "เล็กน้อย"; anything else is passed on
// trimmed and with ASCII letters lower-cased.
std::string normalizeVolunteerSeverity(std::string_view text);

}  // namespace pawlert::store
