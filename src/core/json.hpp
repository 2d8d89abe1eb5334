#pragma once
// JSON values for replies, their exact text form, and the decoder for request bodies.
//
// Text rules (documented for clients in one place, the conventions section of
// docs/openapi.yaml): Map members come out in ascending byte order of their names, Record
// members in the order they were declared; "<", ">" and "&" are written as \u003c,
// \u003e, \u0026; U+2028/U+2029 are escaped; invalid UTF-8 becomes U+FFFD; integers are
// decimal; other numbers use the shortest text that reads back as the same double
// (plain notation for 1e-6 <= |x| < 1e21, otherwise 1e+21 / 1e-7); date-times are
// RFC 3339 with a "Z" zone and fractional seconds only when non-zero (trailing zeros
// dropped). Request bodies nest at most 10000 arrays and objects deep, and a \u escape of
// an unpaired surrogate reads as U+FFFD.
#include <cstdint>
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

// Appends the JSON text of v to out.
void write(std::string& out, const Value& v);
std::string toText(const Value& v);
// Pieces of the writer, exposed for tests and for handlers that stream.
void writeString(std::string& out, std::string_view s);
void writeNumber(std::string& out, double d);
void writeDateTime(std::string& out, const DateTime& t);  // without quotes
std::string rfc3339(const DateTime& t);

// ---- Decoding request bodies ----
//
// The body is read as one JSON value; anything after the first value is not examined.
// Member names match the fields regardless of letter case (unless Names::Exact says
// otherwise); unknown members are ignored;
// a missing member or null leaves the field as it was (its zero value); a member of the
// wrong JSON type (text for a number, a fraction for an integer) fails the decoding, as
// does an empty body or one that is not JSON. A top-level null decodes to nothing.
//
// A std::optional<double> field is lenient instead: it holds the member's value only when
// the member is a JSON number that fits a double; any other value, null or absence leaves
// it empty without failing the decoding, for handlers that answer such a member themselves.
// A std::optional<std::string> field is lenient the same way for JSON strings.
struct Field {
    enum class Kind { Text, Int, Int64, Double, Bool, OptionalNumber, OptionalText };
    std::string_view name;
    Kind kind;
    void* target;

    Field(std::string_view n, std::string* p) : name(n), kind(Kind::Text), target(p) {}
    Field(std::string_view n, int* p) : name(n), kind(Kind::Int), target(p) {}
    Field(std::string_view n, std::int64_t* p) : name(n), kind(Kind::Int64), target(p) {}
    Field(std::string_view n, double* p) : name(n), kind(Kind::Double), target(p) {}
    Field(std::string_view n, bool* p) : name(n), kind(Kind::Bool), target(p) {}
    Field(std::string_view n, std::optional<double>* p) : name(n), kind(Kind::OptionalNumber), target(p) {}
    Field(std::string_view n, std::optional<std::string>* p) : name(n), kind(Kind::OptionalText), target(p) {}
};
using Fields = std::vector<Field>;

// How member names meet field names: regardless of letter case (request records), or
// byte for byte (bodies read as a plain JSON object, where "SHARE_ID" is another member
// than "share_id").
enum class Names : unsigned char { AnyCase, Exact };

// Returns "" on success, otherwise the decoder's error text. recordName names the
// record in error texts.
std::string decode(std::string_view text, const Fields& fields, std::string_view recordName = "request",
                   Names names = Names::AnyCase);

// For records that describe themselves: `Fields jsonFields()` and `static constexpr
// std::string_view jsonName`.
template <class T>
std::string decodeInto(std::string_view text, T& record, Names names = Names::AnyCase) {
    return decode(text, record.jsonFields(), T::jsonName, names);
}

}  // namespace pawlert::json
