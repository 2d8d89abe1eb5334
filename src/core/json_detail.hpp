#pragma once
// Pieces shared by the JSON writer and decoder units; not for other layers.
#include <cstddef>
#include <string>
#include <string_view>

namespace pawlert::json::detail {

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at p (at most n bytes available), or 0
// when the byte at p does not start one. Overlong forms, UTF-16 surrogates and code
// points above U+10FFFF are invalid. An invalid sequence is consumed one byte at a
// time, so each byte that does not begin a valid sequence becomes one U+FFFD.
// *cp receives the code point of a valid sequence.
inline std::size_t utf8Sequence(const unsigned char* p, std::size_t n, char32_t* cp) {
    unsigned char c = p[0];
    auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    if (c < 0xC2) return 0;  // continuation byte, or overlong 2-byte lead
    if (c < 0xE0) {
        if (!cont(1)) return 0;
        *cp = char32_t(c & 0x1F) << 6 | (p[1] & 0x3F);
        return 2;
    }
    if (c < 0xF0) {
        if (n < 2) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c == 0xE0)
            lo = 0xA0;  // overlong
        else if (c == 0xED)
            hi = 0x9F;  // surrogates
        if (p[1] < lo || p[1] > hi || !cont(2)) return 0;
        *cp = char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        return 3;
    }
    if (c < 0xF5) {
        if (n < 2) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c == 0xF0)
            lo = 0x90;  // overlong
        else if (c == 0xF4)
            hi = 0x8F;  // above U+10FFFF
        if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return 0;
        *cp = char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

// Appends s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view s);

// The first syntax error of the first JSON value in text, in the words of the service's
// error texts ("unexpected EOF", "invalid character 'x' looking for beginning of value",
// ...); "" when the text begins with a complete JSON value.
std::string firstSyntaxError(std::string_view text);

}  // namespace pawlert::json::detail
