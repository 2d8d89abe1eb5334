#pragma once
// How cases are named to people: emergency reports by their stored "SOS-" code, deceased
// reports by a display code made from their id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pawlert::store {

// "BR-" and the id zero-padded to at least four digits ("BR-0042", "BR-12345"): padding
// never cuts a longer id.
std::string deceasedCaseCode(std::int64_t reportId);
// The reporter's history names deceased reports "DEC-" and the id.
std::string deceasedHistoryCode(std::int64_t reportId);
// The stored case code of an emergency report, or "SOS-" and the id when it has none.
std::string emergencyCaseCode(const std::optional<std::string>& stored, std::int64_t reportId);

}  // namespace pawlert::store
