#pragma once
// How cases are named to people: emergency reports by their stored "SOS-" code, deceased
// reports by a display code made from their id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace pawlert::store {

// "BR-" and the id zero-padded to at least four digits ("BR-0042", "BR-12345"): padding
// never cuts a longer id.
std::string deceasedCaseCode(std::int64_t reportId);
// The reporter's history names deceased reports "DEC-" and the id.
std::string deceasedHistoryCode(std::int64_t reportId);
// The stored case code of an emergency report, or "SOS-" and the id when it has none.
std::string emergencyCaseCode(const std::optional<std::string>& stored, std::int64_t reportId);

// An emergency case code: "SOS-", the service's local date, "-", the daily number in at
// least four digits ("SOS-20240315-0007").
struct CaseCode {
    std::string date;  // YYYYMMDD
    std::int64_t number = 0;
    std::string text() const;
};

// The next code of today. Daily numbers come from one counter row per day, advanced
// atomically, so reports filed at the same moment never share a number; a day's row starts
// after the reports the database already holds for its current date. When the counter
// cannot be read, prints "⚠️ generateCaseCode ERROR: <error>" and hands out number 1.
CaseCode generateCaseCode(Store& store);

}  // namespace pawlert::store
