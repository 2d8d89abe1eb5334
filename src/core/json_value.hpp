#pragma once
// JSON values for replies: null, booleans, numbers, text, date-times, arrays and objects
// (sorted maps or records in declared order). Written by core/json_writer.hpp.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pawlert::json {

// A wall-clock date-time as the database returns it; rendered with a "Z" zone.
struct DateTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int micro = 0;  // microseconds, 0..999999
    bool operator==(const DateTime&) const = default;
};

// "2024-05-01 10:00:00": year-month-day, a space, hour:minute:second (no fraction), the
// plain text form some replies use instead of RFC 3339.
std::string dateTimeText(const DateTime& t);

class Value;
using Array = std::vector<Value>;
// An object built as a map: members sorted by name on output.
using Map = std::map<std::string, Value, std::less<>>;
// An object built from a record: members keep their declared order.
struct Record {
    std::vector<std::pair<std::string, Value>> members;
    Record() = default;
    Record(std::initializer_list<std::pair<std::string, Value>> init);
    void add(std::string name, Value v);
};

struct Null {};
inline constexpr Null null{};

class Value {
public:
    using Storage = std::variant<Null, bool, std::int64_t, double, std::string, DateTime, Array, Map, Record>;

    Value() : v_(Null{}) {}
    Value(Null) : v_(Null{}) {}
    Value(std::nullptr_t) : v_(Null{}) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t(i)) {}
    Value(long i) : v_(std::int64_t(i)) {}
    Value(long long i) : v_(std::int64_t(i)) {}
    Value(unsigned i) : v_(std::int64_t(i)) {}
    Value(unsigned long i) : v_(std::int64_t(i)) {}
    Value(unsigned long long i) : v_(std::int64_t(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(DateTime t) : v_(t) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Map m) : v_(std::move(m)) {}
    Value(Record r) : v_(std::move(r)) {}
    template <class T>
    Value(const std::optional<T>& o) : v_(Null{}) {
        if (o) *this = Value(*o);
    }

    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

private:
    Storage v_;
};

}  // namespace pawlert::json
