#pragma once
// Pure text helpers: letter case, trimming and number parsing. Nothing here knows about
// requests or replies.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace pawlert {

// c lower-cased when it is an ASCII capital letter; any other byte unchanged.
inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal regardless of ASCII letter case.
bool iequals(std::string_view a, std::string_view b);

// s without the blanks (spaces and tabs) that may surround a header value or list item.
std::string_view trimBlanks(std::string_view s);
// The text without surrounding white space: every character of Unicode's White_Space set
// (ASCII space and tab to carriage return, no-break space U+00A0, ideographic space U+3000,
// the spaces U+2000 to U+200A, line and paragraph separators, and the rest).
std::string_view trimSpace(std::string_view s);
// The text trimmed and with ASCII letters lower-cased (other bytes, such as Thai, unchanged).
std::string trimLower(std::string_view s);

// Parses a decimal integer (optional sign, digits only) into a 64-bit value.
// Returns "" or the error text.
std::string parseInt(std::string_view text, std::int64_t& out);

// Parses the whole of s as a number of type T (as std::from_chars reads it: no leading
// '+' or white space). False when s is empty, holds anything else or the value overflows.
template <class T>
bool parseWhole(std::string_view s, T& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace pawlert
