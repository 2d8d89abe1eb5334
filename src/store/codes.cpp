#include "store/codes.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace pawlert::store {
namespace {

constexpr std::string_view kHasCaseDay = "SELECT 1 FROM case_code_counters WHERE code_date = ?";
constexpr std::string_view kOpenCaseDay =
    "INSERT IGNORE INTO case_code_counters (code_date, last_number) VALUES (?, ?)";
constexpr std::string_view kNextCaseNumber =
    "UPDATE case_code_counters SET last_number = LAST_INSERT_ID(last_number + 1) WHERE code_date = ?";
// Plain reads, which take no locks: the reports of the database's current date, and the
// highest number among the stored codes of the day (their text after the prefix).
constexpr std::string_view kCaseNumbersInUse =
    "SELECT (SELECT COUNT(*) FROM emergency_reports"
    " WHERE created_at >= CURDATE() AND created_at < CURDATE() + INTERVAL 1 DAY) AS today,"
    " (SELECT COALESCE(MAX(CAST(SUBSTRING(case_code, ?) AS UNSIGNED)), 0) FROM emergency_reports"
    " WHERE case_code LIKE ?) AS highest";
// Starts the day's row after the numbers in use and takes the next, or moves an existing
// row past them.
constexpr std::string_view kStartCaseNumbers =
    "INSERT INTO case_code_counters (code_date, last_number) VALUES (?, LAST_INSERT_ID(? + 1))"
    " ON DUPLICATE KEY UPDATE last_number = LAST_INSERT_ID(GREATEST(last_number, ?) + 1)";

// "SOS-YYYYMMDD-", the part of a code before the daily number.
std::string dayPrefix(std::string_view date) { return fmt::format("SOS-{}-", date); }

// The highest daily number the day uses (see kCaseNumbersInUse), through a store or a
// transaction. Returns "" or the error text.
template <class Db>
std::string numbersInUse(Db& db, std::string_view date, std::int64_t& highest) {
    const std::string prefix = dayPrefix(date);
    sql::Result used = db.execute(kCaseNumbersInUse, prefix.size() + 1, prefix + "%");
    if (!used) return used.error;
    const sql::Row* row = used.first();
    highest = row ? std::max(row->i64("today"), row->i64("highest")) : 0;
    return {};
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

std::string openCaseCodeDay(Store& store, std::string_view date) {
    sql::Result has = store.execute(kHasCaseDay, date);
    if (!has) return has.error;
    if (!has.empty()) return {};
    std::int64_t inUse = 0;
    if (std::string err = numbersInUse(store, date, inUse); !err.empty()) return err;
    return store.execute(kOpenCaseDay, date, inUse).error;  // a row made meanwhile stays as it is
}

std::string generateCaseCode(sql::Tx& tx, CaseCode& code, bool skipTaken) {
    if (!skipTaken) {
        sql::Result next = tx.execute(kNextCaseNumber, code.date);
        if (!next) return next.error;
        if (next.affected == 1) {
            code.number = static_cast<std::int64_t>(next.insertId);
            return {};
        }
    }
    std::int64_t inUse = 0;
    if (std::string err = numbersInUse(tx, code.date, inUse); !err.empty()) return err;
    sql::Result started = tx.execute(kStartCaseNumbers, code.date, inUse, inUse);
    if (!started) return started.error;
    code.number = static_cast<std::int64_t>(started.insertId);
    return {};
}

}  // namespace pawlert::store
