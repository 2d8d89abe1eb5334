// The JSON writer. The text rules are summed up in json_writer.hpp; the one place they are
// documented for clients is the "Conventions" section of docs/openapi.yaml.
//
// Two values that JSON cannot represent are written rather than failing the reply:
// NaN and ±Inf come out as null, and a date-time whose year lies outside 0..9999 is
// written with the digits it has.
#include "core/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/json_detail.hpp"

namespace pawlert::json {

using detail::kHex;
using detail::kReplacement;
using detail::utf8Sequence;

// Appends s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
void detail::appendValidUtf8(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), start = 0, i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t len = utf8Sequence(p + i, n - i, &cp);
        if (len) {
            i += len;
            continue;
        }
        out.append(s.data() + start, i - start);
        out.append(kReplacement, 3);
        start = ++i;
    }
    out.append(s.data() + start, n - start);
}

namespace {

// ASCII bytes that writeString copies unchanged.
constexpr std::array<bool, 128> kSafeAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}();

}  // namespace

// ---------------------------------------------------------------- writer

void writeString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), start = 0, i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if (kSafeAscii[c]) {
                ++i;
                continue;
            }
            out.append(s.data() + start, i - start);
            switch (c) {
                case '"':
                    out.append("\\\"", 2);
                    break;
                case '\\':
                    out.append("\\\\", 2);
                    break;
                case '\n':
                    out.append("\\n", 2);
                    break;
                case '\r':
                    out.append("\\r", 2);
                    break;
                case '\t':
                    out.append("\\t", 2);
                    break;
                default: {  // other control characters and < > &
                    char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out.append(esc, 6);
                }
            }
            start = ++i;
            continue;
        }
        char32_t cp;
        std::size_t len = utf8Sequence(p + i, n - i, &cp);
        if (len == 0) {
            out.append(s.data() + start, i - start);
            out.append(kReplacement, 3);
            start = ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out.append(s.data() + start, i - start);
            out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
            start = i += len;
        } else {
            i += len;
        }
    }
    out.append(s.data() + start, n - start);
    out.push_back('"');
}

void writeNumber(std::string& out, double d) {
    // JSON has no NaN or infinity; rather than fail the whole reply, write null.
    if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
    }
    // The shortest digits that read back as the same double, laid out by magnitude:
    // plain decimal for 1e-6 <= |d| < 1e21 (a whole number without ".0"), otherwise
    // exponent form with its sign and without leading zeros ("1e+21", "1e-7").
    // (to_chars(fixed) is not used: for large whole numbers it prints the exact binary
    // value, 123456789012345683968, where the shortest digits give 123456789012345680000.)
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, std::size_t(res.ptr - buf));  // [-]d[.ddd]e(+|-)dd[d]
    std::size_t epos = sci.find('e');
    bool neg = sci[0] == '-';
    std::string_view mant = sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
    std::string_view expText = sci.substr(epos + 1);

    double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out.append(sci.data(), epos + 2);  // sign, mantissa, 'e' and exponent sign
        std::string_view digits = expText.substr(1);
        while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
        out.append(digits);
        return;
    }
    int exp = 0;
    std::from_chars(expText.data() + (expText[0] == '+' ? 1 : 0), expText.data() + expText.size(), exp);
    char digits[20];
    std::size_t nd = 0;
    for (char c : mant)
        if (c != '.') digits[nd++] = c;
    if (neg) out.push_back('-');
    if (exp < 0) {
        out.append("0.", 2);
        out.append(std::size_t(-exp - 1), '0');
        out.append(digits, nd);
    } else if (std::size_t(exp) + 1 >= nd) {
        out.append(digits, nd);
        out.append(std::size_t(exp) + 1 - nd, '0');
    } else {
        out.append(digits, std::size_t(exp) + 1);
        out.push_back('.');
        out.append(digits + exp + 1, nd - std::size_t(exp) - 1);
    }
}

namespace {

void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, std::size_t(res.ptr - buf));
}

// Appends v as at least `width` digits, zero-padded (a negative value gets its sign first).
void appendPadded(std::string& out, int v, int width) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v < 0 ? -std::int64_t(v) : std::int64_t(v));
    int len = int(res.ptr - buf);
    if (v < 0) out.push_back('-');
    if (len < width) out.append(std::size_t(width - len), '0');
    out.append(buf, std::size_t(len));
}

}  // namespace

void writeDateTime(std::string& out, const DateTime& t) {
    appendPadded(out, t.year, 4);
    out.push_back('-');
    appendPadded(out, t.month, 2);
    out.push_back('-');
    appendPadded(out, t.day, 2);
    out.push_back('T');
    appendPadded(out, t.hour, 2);
    out.push_back(':');
    appendPadded(out, t.minute, 2);
    out.push_back(':');
    appendPadded(out, t.second, 2);
    if (t.micro > 0 && t.micro < 1000000) {
        char frac[7];
        int m = t.micro;
        for (int i = 5; i >= 0; --i, m /= 10) frac[1 + i] = char('0' + m % 10);
        frac[0] = '.';
        std::size_t len = 7;
        while (frac[len - 1] == '0') --len;
        out.append(frac, len);
    }
    out.push_back('Z');
}

std::string rfc3339(const DateTime& t) {
    std::string s;
    s.reserve(27);
    writeDateTime(s, t);
    return s;
}

namespace {

struct Writer {
    std::string& out;

    void operator()(Null) const { out.append("null", 4); }
    void operator()(bool b) const { b ? out.append("true", 4) : out.append("false", 5); }
    void operator()(std::int64_t i) const { appendInt(out, i); }
    void operator()(double d) const { writeNumber(out, d); }
    void operator()(const std::string& s) const { writeString(out, s); }
    void operator()(const DateTime& t) const {
        out.push_back('"');
        writeDateTime(out, t);
        out.push_back('"');
    }
    void operator()(const Array& a) const {
        out.push_back('[');
        bool first = true;
        for (const Value& v : a) {
            if (!first) out.push_back(',');
            first = false;
            write(out, v);
        }
        out.push_back(']');
    }
    void operator()(const Map& m) const {
        out.push_back('{');
        bool first = true;
        for (const auto& [name, v] : m) member(first, name, v);
        out.push_back('}');
    }
    void operator()(const Record& r) const {
        out.push_back('{');
        bool first = true;
        for (const auto& [name, v] : r.members) member(first, name, v);
        out.push_back('}');
    }
    void member(bool& first, const std::string& name, const Value& v) const {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, name);
        out.push_back(':');
        write(out, v);
    }
};

}  // namespace

void write(std::string& out, const Value& v) { std::visit(Writer{out}, v.storage()); }

std::string toText(const Value& v) {
    std::string s;
    write(s, v);
    return s;
}

std::string dateTimeText(const DateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

}  // namespace pawlert::json
