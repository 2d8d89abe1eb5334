#include "store/codes.hpp"

#include <fmt/format.h>

namespace pawlert::store {

std::string deceasedCaseCode(std::int64_t reportId) { return fmt::format("BR-{:04d}", reportId); }

std::string deceasedHistoryCode(std::int64_t reportId) { return fmt::format("DEC-{}", reportId); }

std::string emergencyCaseCode(const std::optional<std::string>& stored, std::int64_t reportId) {
    if (stored) return *stored;
    return fmt::format("SOS-{}", reportId);
}

}  // namespace pawlert::store
