#include "store/codes.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace pawlert::store {
namespace {

constexpr std::string_view kCaseDay =
    "SELECT base_report_id, base_number FROM case_code_days WHERE code_date = ?";
// A locking read, which sees a row another transaction committed after this one's snapshot.
constexpr std::string_view kCaseDayLatest =
    "SELECT base_report_id, base_number FROM case_code_days WHERE code_date = ? LOCK IN SHARE MODE";
constexpr std::string_view kOpenCaseDay =
    "INSERT IGNORE INTO case_code_days (code_date, base_report_id, base_number) VALUES (?, ?, ?)";
constexpr std::string_view kMoveCaseDay =
    "UPDATE case_code_days SET base_report_id = ?, base_number = ? WHERE code_date = ?";
constexpr std::string_view kSetCaseCode = "UPDATE emergency_reports SET case_code = ? WHERE report_id = ?";
// Plain reads, which take no locks: the highest report id, the reports of the database's
// current date but one (the report being given its code, or none), and the highest number
// among the stored codes of the day (their text after the prefix).
constexpr std::string_view kCaseNumbersInUse =
    "SELECT (SELECT COALESCE(MAX(report_id), 0) FROM emergency_reports WHERE report_id <> ?) AS highest_id,"
    " (SELECT COUNT(*) FROM emergency_reports"
    " WHERE created_at >= CURDATE() AND created_at < CURDATE() + INTERVAL 1 DAY AND report_id <> ?) AS today,"
    " (SELECT COALESCE(MAX(CAST(SUBSTRING(case_code, ?) AS UNSIGNED)), 0) FROM emergency_reports"
    " WHERE case_code LIKE ?) AS highest";

constexpr std::string_view kStoredCode = "SELECT case_code FROM emergency_reports WHERE report_id = ?";

struct StoredCodeRow {
    std::optional<std::string> case_code;
    static constexpr auto columns = std::tuple{col("case_code", &StoredCodeRow::case_code)};
};

struct DayRow {
    std::int64_t base_report_id = 0;
    std::int64_t base_number = 0;
    static constexpr auto columns =
        std::tuple{col("base_report_id", &DayRow::base_report_id), col("base_number", &DayRow::base_number)};
};
struct NumbersInUseRow {
    std::int64_t highest_id = 0;
    std::int64_t today = 0;
    std::int64_t highest = 0;
    static constexpr auto columns =
        std::tuple{col("highest_id", &NumbersInUseRow::highest_id), col("today", &NumbersInUseRow::today),
                   col("highest", &NumbersInUseRow::highest)};
};

// "SOS-YYYYMMDD-", the part of a code before the daily number.
std::string dayPrefix(std::string_view date) { return fmt::format("SOS-{}-", date); }

// The base of a day: its number n belongs to report id baseId + (n - baseNumber).
struct DayBase {
    std::int64_t baseId = 0;
    std::int64_t baseNumber = 0;
};

// What the day uses now (see kCaseNumbersInUse), leaving out the report `except`, through a
// store or a transaction: the highest report id and the highest daily number in use.
template <class Db>
core::Task<std::string> numbersInUse(Db& db, std::string_view date, std::int64_t except, DayBase& out) {
    const std::string prefix = dayPrefix(date);
    sql::Result res = co_await db.execute(kCaseNumbersInUse, except, except, prefix.size() + 1, prefix + "%");
    One<NumbersInUseRow> used = readOne<NumbersInUseRow>(res);
    if (!used.ok()) co_return used.error;
    if (!used.row) co_return std::string(sql::kNoRows);
    out = {used.row->highest_id, std::max(used.row->today, used.row->highest)};
    co_return std::string();
}

// Reads the day's base, through a store or a transaction; found is false when there is none.
template <class Db>
core::Task<std::string> readDay(Db& db, std::string_view query, std::string_view date, DayBase& out, bool& found) {
    sql::Result res = co_await db.execute(query, date);
    One<DayRow> day = readOne<DayRow>(res);
    if (!day.ok()) co_return day.error;
    found = day.row.has_value();
    if (day.row) out = {day.row->base_report_id, day.row->base_number};
    co_return std::string();
}

}  // namespace

std::string deceasedCaseCode(std::int64_t reportId) { return fmt::format("BR-{:04d}", reportId); }

std::string deceasedHistoryCode(std::int64_t reportId) { return fmt::format("DEC-{}", reportId); }

std::string emergencyCaseCode(const std::optional<std::string>& stored, std::int64_t reportId) {
    if (stored) return *stored;
    return fmt::format("SOS-{}", reportId);
}

std::string CaseCode::text() const { return dayPrefix(date) + fmt::format("{:04d}", number); }

std::string caseCodeDate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:04d}{:02d}{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

core::Task<std::string> openCaseCodeDay(Store& store, std::string_view date) {
    DayBase day;
    bool found = false;
    std::string readError = co_await readDay(store, kCaseDay, date, day, found);
    if (!readError.empty() || found) co_return readError;
    std::string usedError = co_await numbersInUse(store, date, 0, day);
    if (!usedError.empty()) co_return usedError;
    // A row made meanwhile by another report stays as it is.
    sql::Result opened = co_await store.execute(kOpenCaseDay, date, day.baseId, day.baseNumber);
    co_return opened.error;
}

core::Task<std::string> assignCaseCode(sql::Tx& tx, std::int64_t reportId, CaseCode& code) {
    DayBase day;
    bool found = false;
    std::string readError = co_await readDay(tx, kCaseDay, code.date, day, found);
    if (!readError.empty()) co_return readError;
    if (!found) {
        // The row went missing after the day was opened: open it again from here.
        std::string usedError = co_await numbersInUse(tx, code.date, reportId, day);
        if (!usedError.empty()) co_return usedError;
        sql::Result opened = co_await tx.execute(kOpenCaseDay, code.date, reportId - 1, day.baseNumber);
        if (!opened) co_return opened.error;
        std::string latestError = co_await readDay(tx, kCaseDayLatest, code.date, day, found);
        if (!latestError.empty()) co_return latestError;
        if (!found) co_return std::string(sql::kNoRows);
    }
    code.number = day.baseNumber + (reportId - day.baseId);
    if (code.number >= 1) {
        sql::Result set = co_await tx.execute(kSetCaseCode, code.text(), reportId);
        if (set.errorCode != sql::kErrDuplicateKey) co_return set.error;
    }
    // The number is taken (by a code stored behind the service's back) or out of range: the
    // day's base moves past every stored code of the day, once.
    std::string usedError = co_await numbersInUse(tx, code.date, reportId, day);
    if (!usedError.empty()) co_return usedError;
    code.number = day.baseNumber + 1;
    sql::Result moved = co_await tx.execute(kMoveCaseDay, reportId - 1, day.baseNumber, code.date);
    if (!moved) co_return moved.error;
    sql::Result set = co_await tx.execute(kSetCaseCode, code.text(), reportId);
    co_return set.error;
}

core::Task<bool> storedWithCode(Store& store, std::int64_t reportId, const CaseCode& code) {
    One<StoredCodeRow> stored = co_await store.selectOne<StoredCodeRow>(kStoredCode, reportId);
    co_return stored.ok() && stored.row && stored.row->case_code == code.text();
}

}  // namespace pawlert::store
