#pragma once
// Pieces of the administrators' figures and lists: reading counts that fall back to 0, and
// the date-time texts these replies use besides RFC 3339.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/task.hpp"
#include "store/rows_administration.hpp"
#include "store/store.hpp"

namespace pawlert {

// The first row of a counting statement; zeros when the statement failed or returned no row
// (figures never fail a reply).
template <class T>
T figuresOf(const store::One<T>& res) {
    return res.row.value_or(T{});
}
template <class T, class... A>
core::Task<T> figures(store::Store& store, std::string_view query, A&&... args) {
    store::One<T> res = co_await store.selectOne<T>(query, std::forward<A>(args)...);
    co_return figuresOf(res);
}

using json::dateTimeText;

// "2024-05-01 10:00:00 +0000 UTC", with ".5" and the like after the seconds when they have
// a fraction (trailing zeros dropped).
inline std::string utcDateTimeText(const json::DateTime& t) {
    std::string out = dateTimeText(t);
    if (t.micro != 0) {
        std::string fraction = fmt::format("{:06}", t.micro);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += "." + fraction;
    }
    return out + " +0000 UTC";
}

// The service's local date and time now.
inline std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// The service's local date and time now as "2024-05-01 10:00:00".
inline std::string localDateTimeText() {
    std::tm t = localNow();
    return dateTimeText({t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec});
}

// The service's local date now, as a calendar day.
inline std::chrono::sys_days localToday() {
    std::tm t = localNow();
    return std::chrono::sys_days(std::chrono::year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday);
}

}  // namespace pawlert
