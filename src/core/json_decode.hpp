#pragma once
// The decoder for request bodies. Request bodies nest at most 10000 arrays and objects
// deep, and a \u escape of an unpaired surrogate reads as U+FFFD.
//
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pawlert::json {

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
