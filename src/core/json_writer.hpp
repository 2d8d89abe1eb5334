#pragma once
// The exact text form of JSON values.
//
// Text rules (documented for clients in one place, the conventions section of
// docs/openapi.yaml): Map members come out in ascending byte order of their names, Record
// members in the order they were declared; "<", ">" and "&" are written as \u003c,
// \u003e, \u0026; U+2028/U+2029 are escaped; invalid UTF-8 becomes U+FFFD; integers are
// decimal; other numbers use the shortest text that reads back as the same double
// (plain notation for 1e-6 <= |x| < 1e21, otherwise 1e+21 / 1e-7); date-times are
// RFC 3339 with a "Z" zone and fractional seconds only when non-zero (trailing zeros
// dropped).
#include <string>
#include <string_view>

#include "core/json_value.hpp"

namespace pawlert::json {

// Appends the JSON text of v to out.
void write(std::string& out, const Value& v);
std::string toText(const Value& v);
// Pieces of the writer, exposed for tests and for handlers that stream.
void writeString(std::string& out, std::string_view s);
void writeNumber(std::string& out, double d);
void writeDateTime(std::string& out, const DateTime& t);  // without quotes
std::string rfc3339(const DateTime& t);

}  // namespace pawlert::json
