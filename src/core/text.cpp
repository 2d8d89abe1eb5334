/*
 * Byte-wise helpers for case-insensitive comparison, trimming blanks or Unicode white space, and
 * parsing signed 64-bit integers with Go-style error text. The white-space trimming works on UTF-8
 * bytes directly, recognising each space character by its encoded bytes.
 */
#include "core/text.hpp"

namespace pawlert {

// Only ASCII letters fold, so non-ASCII bytes must match exactly; a length mismatch returns false
// before any byte is compared.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

namespace {

// Length in bytes of the Unicode white-space character (the White_Space property: ASCII
// tab to carriage return and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) that starts at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    // Past the end the lambda yields 0, which matches no continuation byte, so a sequence cut
    // short at the end of s counts as no space.
    auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned b0 = byte(0);
    if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
    if (b0 == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
    if (b0 == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;  // U+1680
    if (b0 == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;  // U+3000
    if (b0 == 0xE2) {
        unsigned b1 = byte(1), b2 = byte(2);
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    }
    return 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t spaceAtEnd(std::string_view s) {
    // Tries the last 1, 2, then 3 bytes. For "a" followed by C2 A0, the 1-byte check on A0 gives 0
    // and the 2-byte check on C2 A0 gives 2.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (spaceAt(s, s.size() - len) == len) return len;
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (std::size_t n = spaceAt(s, 0)) s.remove_prefix(n);
    while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
    return s;
}

std::string trimLower(std::string_view s) {
    std::string out(trimSpace(s));
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string parseInt(std::string_view text, std::int64_t& out) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The error text quotes the whole input, sign included, for example parsing "12x": invalid
    // syntax.
    std::string quoted = "\"" + std::string(text) + "\"";
    if (digits.empty() || p != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return "parsing " + quoted + ": invalid syntax";
    constexpr std::uint64_t maxPositive = std::uint64_t(INT64_MAX);
    // A negative value may reach one more than INT64_MAX, so "-9223372036854775808" fits; 0 -
    // magnitude then wraps in unsigned arithmetic to that bit pattern.
    if (ec == std::errc::result_out_of_range || magnitude > maxPositive + (negative ? 1 : 0))
        return "parsing " + quoted + ": value out of range";
    out = negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
    return {};
}

}  // namespace pawlert
