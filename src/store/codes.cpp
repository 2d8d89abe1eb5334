#include "store/codes.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/log.hpp"

namespace pawlert::store {
namespace {

constexpr std::string_view kNextCaseNumber =
    "UPDATE case_code_counters SET last_number = LAST_INSERT_ID(last_number + 1) WHERE code_date = ?";
constexpr std::string_view kStartCaseNumbers =
    "INSERT INTO case_code_counters (code_date, last_number)"
    " SELECT ?, LAST_INSERT_ID(COUNT(*) + 1) FROM emergency_reports"
    " WHERE created_at >= CURDATE() AND created_at < CURDATE() + INTERVAL 1 DAY"
    " ON DUPLICATE KEY UPDATE last_number = LAST_INSERT_ID(last_number + 1)";

}  // namespace

std::string deceasedCaseCode(std::int64_t reportId) { return fmt::format("BR-{:04d}", reportId); }

std::string deceasedHistoryCode(std::int64_t reportId) { return fmt::format("DEC-{}", reportId); }

std::string emergencyCaseCode(const std::optional<std::string>& stored, std::int64_t reportId) {
    if (stored) return *stored;
    return fmt::format("SOS-{}", reportId);
}

std::string CaseCode::text() const { return fmt::format("SOS-{}-{:04d}", date, number); }

CaseCode generateCaseCode(Store& store) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    CaseCode code{fmt::format("{:04d}{:02d}{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday), 1};
    sql::Result next = store.execute(kNextCaseNumber, code.date);
    if (!next || next.affected == 0) {  // the day's first report, or the counters table is new
        next = store.execute(kStartCaseNumbers, code.date);
    }
    if (!next)
        log::out("⚠️ generateCaseCode ERROR: " + next.error);
    else
        code.number = static_cast<std::int64_t>(next.insertId);
    return code;
}

}  // namespace pawlert::store
