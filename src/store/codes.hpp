#pragma once
// How cases are named to people: emergency reports by their stored "SOS-" code, deceased
// reports by a display code made from their id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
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

// Daily numbers follow the reports' own ids, so reports filed at the same moment, on one
// server or on several nodes of a cluster, never write a shared row and never share a
// number. One row per day (case_code_days) holds the day's base: the highest report id when
// the day was opened and the daily numbers already in use then (the reports the database
// holds for its current date and the stored codes of the day, both read without locks). A
// report's number is the base number plus how far its id lies past the base id: 1, 2, 3 ... on
// one server; on a cluster, ids (and so numbers) step by the cluster's auto-increment step
// per node. A number found taken by a code stored behind the service's back moves the day's
// base past every stored code of the day.
//
// Makes sure the row of the day exists, with statements of their own outside any
// transaction, so concurrent first reports of a day never meet in a deadlock over creating
// it. Completes with "" or the error text.
core::Task<std::string> openCaseCodeDay(Store& store, std::string_view date);
// Gives the report reportId, inserted in the caller's transaction without a code, its code
// of code.date, inside that transaction (the day's row is made here too if it went missing).
// Sets code.number. Completes with "" or the error text.
core::Task<std::string> assignCaseCode(sql::Tx& tx, std::int64_t reportId, CaseCode& code);
// True when the report reportId is stored with the code: for a transaction whose commit was
// cut off (sql::Tx::commitUnknown), whether it was committed after all.
core::Task<bool> storedWithCode(Store& store, std::int64_t reportId, const CaseCode& code);

}  // namespace pawlert::store
