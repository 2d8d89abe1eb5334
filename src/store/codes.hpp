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

// The service's local date as YYYYMMDD.
std::string caseCodeDate();

// Daily numbers come from one counter row per day, advanced under the row's lock, so reports
// filed at the same moment never share a number. A day's row starts after the numbers the
// day already uses: the reports the database holds for its current date, and the stored codes
// of the day, both read without locks.
//
// Makes sure the row of the day exists, with statements of their own outside any
// transaction, so concurrent first reports of a day never meet in a deadlock over creating
// it. Returns "" or the error text.
std::string openCaseCodeDay(Store& store, std::string_view date);
// Takes the next number of code.date inside the caller's transaction, so it is handed out only
// if the transaction commits (the day's row is made here too if it went missing). With
// skipTaken (the code was found taken, by a code stored behind the counter's back) the number
// moves past every stored code of the day. Returns "" or the error text.
std::string generateCaseCode(sql::Tx& tx, CaseCode& code, bool skipTaken = false);

}  // namespace pawlert::store
