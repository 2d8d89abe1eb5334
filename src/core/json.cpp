// JSON writer and request-body decoder. The text rules are summed up in json.hpp; the
// one place they are documented for clients is the "Conventions" section of
// docs/openapi.yaml.
//
// Two values that JSON cannot represent are written rather than failing the reply:
// NaN and ±Inf come out as null, and a date-time whose year lies outside 0..9999 is
// written with the digits it has.
//
// The decoder parses with Boost.JSON's SAX parser and applies each member to its
// field as it goes (no DOM is built). When Boost.JSON rejects the text, a small syntax
// scanner runs over it to name the first error in the words of the service's error
// texts ("unexpected EOF", "invalid character 'x' looking for beginning of value", ...),
// which some routes pass on to the client.
#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pawlert::json {

// ---------------------------------------------------------------- Record

Record::Record(std::initializer_list<std::pair<std::string, Value>> init) : members(init) {}

void Record::add(std::string name, Value v) { members.emplace_back(std::move(name), std::move(v)); }

// ---------------------------------------------------------------- UTF-8

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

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
void appendValidUtf8(std::string& out, std::string_view s) {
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

// ASCII bytes that writeString copies unchanged.
constexpr std::array<bool, 128> kSafeAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}();

constexpr char kHex[] = "0123456789abcdef";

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

// ---------------------------------------------------------------- decoder

namespace {

std::string_view typeName(Field::Kind k) {
    switch (k) {
        case Field::Kind::Text:
        case Field::Kind::OptionalText:
            return "string";
        case Field::Kind::Int:
            return "int";
        case Field::Kind::Int64:
            return "int64";
        case Field::Kind::Double:
        case Field::Kind::OptionalNumber:
            return "float64";
        case Field::Kind::Bool:
            return "bool";
    }
    return "?";
}

// Case folding for member names, which match their fields regardless of letter case:
// ASCII letters fold to lower case, and the only non-ASCII characters that are a case
// variant of an ASCII letter, U+017F (long s) and U+212A (Kelvin sign), fold to "s"
// and "k". Other bytes compare as they are.
void foldName(std::string& out, std::string_view s) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(char(c - 'A' + 'a'));
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
        } else if (s.compare(i, 2, "\xC5\xBF") == 0) {
            out.push_back('s');
            i += 1;
        } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(c);
        }
    }
}

// SAX handler for basic_parser: applies the members of the top-level object to the
// fields as they are parsed.
class DecodeHandler {
public:
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    DecodeHandler(const Fields& fields, std::string_view recordName, Names names)
        : fields_(fields), record_(recordName), names_(names) {}

    // The first type mismatch, or "" (only meaningful after a successful parse).
    std::string result() const {
        if (!topKind_.empty())
            return "json: cannot unmarshal " + std::string(topKind_) + " into value of type " + std::string(record_);
        return error_;
    }

    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (depth_ == 1) mismatch("object");
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code&) {
        if (depth_ == 0)
            topKind_ = "array";
        else if (depth_ == 1)
            mismatch("array");
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (depth_ == 1) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        if (depth_ == 1) {
            buf_.append(s.data(), s.size());
            current_ = find(buf_);
            buf_.clear();
        }
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (wantsText()) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        if (depth_ == 0) {
            topKind_ = "string";
        } else if (wantsText()) {
            buf_.append(s.data(), s.size());
            std::string* target = nullptr;
            if (current_->kind == Field::Kind::OptionalText)
                target = &static_cast<std::optional<std::string>*>(current_->target)->emplace();
            else
                target = static_cast<std::string*>(current_->target);
            target->clear();
            appendValidUtf8(*target, buf_);  // invalid bytes become U+FFFD
            buf_.clear();
            current_ = nullptr;
        } else if (depth_ == 1) {
            mismatch("string");
        }
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        if (depth_ == 1 && current_) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, string_view s, error_code&) { return number(s, i, 0); }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s, std::nullopt, 0); }
    bool on_double(double d, string_view s, error_code&) { return number(s, std::nullopt, d); }

    bool on_bool(bool b, error_code&) {
        if (depth_ == 0)
            topKind_ = "bool";
        else if (wants(Field::Kind::Bool))
            *static_cast<bool*>(current_->target) = b, current_ = nullptr;
        else if (depth_ == 1)
            mismatch("bool");
        return true;
    }
    bool on_null(error_code&) {
        if (depth_ == 1 && current_) resetLenient();
        if (depth_ == 1) current_ = nullptr;  // null leaves other fields as they are
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    bool wants(Field::Kind k) const { return depth_ == 1 && current_ && current_->kind == k; }
    bool wantsText() const { return wants(Field::Kind::Text) || wants(Field::Kind::OptionalText); }

    // Empties the pending member's field when it is a lenient one; false for other fields.
    bool resetLenient() {
        if (current_->kind == Field::Kind::OptionalNumber) {
            static_cast<std::optional<double>*>(current_->target)->reset();
            return true;
        }
        if (current_->kind == Field::Kind::OptionalText) {
            static_cast<std::optional<std::string>*>(current_->target)->reset();
            return true;
        }
        return false;
    }

    // Records a type mismatch for the pending member (the first one is reported); a
    // lenient field is emptied instead.
    void mismatch(std::string_view jsonKind) {
        if (current_ && !resetLenient() && error_.empty()) {
            error_ = "json: cannot unmarshal ";
            error_.append(jsonKind);
            error_.append(" into field ");
            error_.append(record_);
            error_.push_back('.');
            error_.append(current_->name);
            error_.append(" of type ");
            error_.append(typeName(current_->kind));
        }
        current_ = nullptr;
    }

    // A number: `asInt` holds its value when the literal is an integer that fits
    // int64; `approx` is Boost.JSON's reading of any other literal.
    bool number(string_view s, std::optional<std::int64_t> asInt, double approx) {
        if (depth_ == 0) {
            topKind_ = "number";
            return true;
        }
        if (depth_ != 1 || !current_) return true;
        buf_.append(s.data(), s.size());
        std::string_view literal = buf_;
        void* target = current_->target;
        bool ok = true;  // false: the literal does not fit the field ("number <literal>")
        switch (current_->kind) {
            case Field::Kind::Int64:
                ok = asInt.has_value();
                if (ok) *static_cast<std::int64_t*>(target) = *asInt;
                break;
            case Field::Kind::Int:
                ok = asInt && *asInt >= INT32_MIN && *asInt <= INT32_MAX;
                if (ok) *static_cast<int*>(target) = int(*asInt);
                break;
            case Field::Kind::Double:
            case Field::Kind::OptionalNumber: {
                // Boost.JSON's own conversion is not always correctly rounded;
                // from_chars is (and keeps "-0" negative).
                double d = 0;
                auto res = std::from_chars(literal.data(), literal.data() + literal.size(), d);
                if (res.ec == std::errc::result_out_of_range) {
                    ok = std::fabs(approx) < 1;          // overflow fails,
                    d = literal[0] == '-' ? -0.0 : 0.0;  // underflow reads as (signed) zero
                }
                if (!ok) break;
                if (current_->kind == Field::Kind::Double)
                    *static_cast<double*>(target) = d;
                else
                    *static_cast<std::optional<double>*>(target) = d;
                break;
            }
            default:
                mismatch("number");
                break;
        }
        if (!ok) mismatch("number " + std::string(literal));
        buf_.clear();
        current_ = nullptr;
        return true;
    }

    const Field* find(std::string_view key) {
        for (const Field& f : fields_)
            if (f.name == key) return &f;
        if (names_ == Names::Exact) return nullptr;
        foldName(folded_, key);
        for (const Field& f : fields_) {
            foldName(fieldFolded_, f.name);
            if (fieldFolded_ == folded_) return &f;
        }
        return nullptr;
    }

    const Fields& fields_;
    std::string_view record_;
    Names names_;
    std::size_t depth_ = 0;
    const Field* current_ = nullptr;  // field awaiting its value (top-level object only)
    std::string buf_;                 // key, string or number text being assembled
    std::string folded_, fieldFolded_;
    std::string_view topKind_;  // set when the top-level value is not an object or null
    std::string error_;
};

// ---- error texts of the syntax scanner

// The offending byte as error texts quote it: printable ASCII as itself, control
// characters as escapes ('\n', '\x01'), and a byte of 0x80 or more read as the Latin-1
// character of that number ('é', '\u0080' where that character is not printable).
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string s = "'";
    switch (c) {
        case '\a':
            s += "\\a";
            break;
        case '\b':
            s += "\\b";
            break;
        case '\f':
            s += "\\f";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\r':
            s += "\\r";
            break;
        case '\t':
            s += "\\t";
            break;
        case '\v':
            s += "\\v";
            break;
        case '\\':
            s += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                s += "\\x";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else if (c < 0x80) {
                s += char(c);
            } else if (c >= 0xA1 && c != 0xAD) {  // Latin-1 printable: the byte read as U+00XX
                s += char(0xC0 | (c >> 6));
                s += char(0x80 | (c & 0x3F));
            } else {
                s += "\\u00";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            }
    }
    return s + "'";
}

// A JSON syntax scanner, reduced to finding the first syntax error of the first value.
// Nesting deeper than 10000 arrays and objects is an error ("exceeded max depth").
// Returns "" when the text begins with a complete JSON value.
class SyntaxScanner {
public:
    std::string scan(std::string_view text) {
        for (char ch : text) {
            Op op = step(static_cast<unsigned char>(ch));
            if (op == Op::Error) return err_;
            if (op == Op::End) return "";
        }
        if (step(' ') == Op::End) return "";  // a top-level number ends at the end of the text
        for (char ch : text)
            if (!isSpace(static_cast<unsigned char>(ch))) return "unexpected EOF";
        return "EOF";
    }

private:
    enum class Op { Continue, End, Error };
    enum class St {
        BeginValue,
        BeginValueOrEmpty,
        BeginStringOrEmpty,
        BeginString,
        EndValue,
        EndTop,
        InString,
        InStringEsc,
        InStringEscU,
        Neg,
        One,
        Zero,
        Dot,
        Dot0,
        E,
        ESign,
        E0,
        Literal
    };
    enum class Ctx : char { ObjectKey, ObjectValue, ArrayValue };
    static constexpr std::size_t kMaxDepth = 10000;

    static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    static bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    Op error(unsigned char c, std::string_view context) {
        err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
        return Op::Error;
    }
    Op push(unsigned char c, Ctx ctx) {
        stack_.push_back(ctx);
        if (stack_.size() > kMaxDepth) return error(c, "exceeded max depth");
        return Op::Continue;
    }
    Op pop() {
        stack_.pop_back();
        st_ = St::EndValue;
        return stack_.empty() ? Op::End : Op::Continue;  // the top-level value is complete
    }
    Op literal(std::string_view word) {
        st_ = St::Literal;
        word_ = word;
        pos_ = 1;
        return Op::Continue;
    }

    Op step(unsigned char c) {
        switch (st_) {
            case St::BeginValueOrEmpty:
                if (isSpace(c)) return Op::Continue;
                if (c == ']') return endValue(c);
                return beginValue(c);
            case St::BeginValue:
                return beginValue(c);
            case St::BeginStringOrEmpty:
                if (isSpace(c)) return Op::Continue;
                if (c == '}') {
                    stack_.back() = Ctx::ObjectValue;
                    return endValue(c);
                }
                [[fallthrough]];
            case St::BeginString:
                if (isSpace(c)) return Op::Continue;
                if (c == '"') {
                    st_ = St::InString;
                    return Op::Continue;
                }
                return error(c, "looking for beginning of object key string");
            case St::EndValue:
                return endValue(c);
            case St::EndTop:
                return Op::End;
            case St::InString:
                if (c == '"')
                    st_ = St::EndValue;
                else if (c == '\\')
                    st_ = St::InStringEsc;
                else if (c < 0x20)
                    return error(c, "in string literal");
                return Op::Continue;
            case St::InStringEsc:
                if (c && std::strchr("bfnrt\\/\"", c)) {
                    st_ = St::InString;
                    return Op::Continue;
                }
                if (c == 'u') {
                    st_ = St::InStringEscU;
                    pos_ = 0;
                    return Op::Continue;
                }
                return error(c, "in string escape code");
            case St::InStringEscU:
                if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
                if (++pos_ == 4) st_ = St::InString;
                return Op::Continue;
            case St::Neg:
                if (c == '0')
                    st_ = St::Zero;
                else if (c >= '1' && c <= '9')
                    st_ = St::One;
                else
                    return error(c, "in numeric literal");
                return Op::Continue;
            case St::One:
                if (isDigit(c)) return Op::Continue;
                [[fallthrough]];
            case St::Zero:
                if (c == '.')
                    st_ = St::Dot;
                else if (c == 'e' || c == 'E')
                    st_ = St::E;
                else
                    return endValue(c);
                return Op::Continue;
            case St::Dot:
                if (!isDigit(c)) return error(c, "after decimal point in numeric literal");
                st_ = St::Dot0;
                return Op::Continue;
            case St::Dot0:
                if (isDigit(c)) return Op::Continue;
                if (c == 'e' || c == 'E') {
                    st_ = St::E;
                    return Op::Continue;
                }
                return endValue(c);
            case St::E:
                if (c == '+' || c == '-') {
                    st_ = St::ESign;
                    return Op::Continue;
                }
                [[fallthrough]];
            case St::ESign:
                if (!isDigit(c)) return error(c, "in exponent of numeric literal");
                st_ = St::E0;
                return Op::Continue;
            case St::E0:
                if (isDigit(c)) return Op::Continue;
                return endValue(c);
            case St::Literal:
                if (c != static_cast<unsigned char>(word_[pos_]))
                    return error(c, "in literal " + std::string(word_) + " (expecting '" + word_[pos_] + "')");
                if (++pos_ == word_.size()) st_ = St::EndValue;
                return Op::Continue;
        }
        return Op::Error;
    }

    Op beginValue(unsigned char c) {
        if (isSpace(c)) return Op::Continue;
        switch (c) {
            case '{':
                st_ = St::BeginStringOrEmpty;
                return push(c, Ctx::ObjectKey);
            case '[':
                st_ = St::BeginValueOrEmpty;
                return push(c, Ctx::ArrayValue);
            case '"':
                st_ = St::InString;
                return Op::Continue;
            case '-':
                st_ = St::Neg;
                return Op::Continue;
            case '0':
                st_ = St::Zero;
                return Op::Continue;
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
        }
        if (c >= '1' && c <= '9') {
            st_ = St::One;
            return Op::Continue;
        }
        return error(c, "looking for beginning of value");
    }

    Op endValue(unsigned char c) {
        if (stack_.empty()) {
            st_ = St::EndTop;
            return Op::End;
        }
        if (isSpace(c)) {
            st_ = St::EndValue;
            return Op::Continue;
        }
        switch (stack_.back()) {
            case Ctx::ObjectKey:
                if (c == ':') {
                    stack_.back() = Ctx::ObjectValue;
                    st_ = St::BeginValue;
                    return Op::Continue;
                }
                return error(c, "after object key");
            case Ctx::ObjectValue:
                if (c == ',') {
                    stack_.back() = Ctx::ObjectKey;
                    st_ = St::BeginString;
                    return Op::Continue;
                }
                if (c == '}') return pop();
                return error(c, "after object key:value pair");
            case Ctx::ArrayValue:
                if (c == ',') {
                    st_ = St::BeginValue;
                    return Op::Continue;
                }
                if (c == ']') return pop();
                return error(c, "after array element");
        }
        return Op::Error;
    }

    St st_ = St::BeginValue;
    std::vector<Ctx> stack_;
    std::string_view word_;
    std::size_t pos_ = 0;
    std::string err_;
};

// A \u escape of an unpaired UTF-16 surrogate reads as U+FFFD, like any other text that
// is not valid Unicode; Boost.JSON rejects such escapes, so the text is decoded again with
// each of them rewritten. Returns the text with each such escape rewritten to \ufffd
// (same length), or "" when there is none.
std::string replaceLoneSurrogates(std::string_view text) {
    auto hexAt = [&](std::size_t i, unsigned& v) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
        auto res = std::from_chars(text.data() + i + 2, text.data() + i + 6, v, 16);
        return res.ptr == text.data() + i + 6;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        unsigned u = 0, u2 = 0;
        if (hexAt(i, u) && u >= 0xD800 && u <= 0xDFFF) {
            if (u < 0xDC00 && hexAt(i + 6, u2) && u2 >= 0xDC00 && u2 <= 0xDFFF) {
                i += 11;  // a proper pair
                continue;
            }
            if (out.empty()) out = text;
            out.replace(i + 2, 4, "fffd");
            i += 5;
        } else {
            ++i;  // skip the escaped character
        }
    }
    return out;
}

std::string decodeOnce(std::string_view text, const Fields& fields, std::string_view recordName, Names names,
                       bool retry) {
    boost::json::parse_options opt;
    opt.max_depth = 10000;          // deeper nesting is refused
    opt.allow_invalid_utf8 = true;  // invalid bytes in strings become U+FFFD
    boost::json::basic_parser<DecodeHandler> parser(opt, fields, recordName, names);
    boost::json::error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);  // stops after the first value
    if (!ec) return parser.handler().result();

    std::string message = SyntaxScanner().scan(text);
    if (!message.empty()) return message;
    // Valid syntax that Boost.JSON rejected: unpaired surrogate escapes.
    if (retry) {
        std::string fixed = replaceLoneSurrogates(text);
        if (!fixed.empty()) return decodeOnce(fixed, fields, recordName, names, false);
    }
    return "json: " + ec.message();
}

}  // namespace

std::string decode(std::string_view text, const Fields& fields, std::string_view recordName, Names names) {
    return decodeOnce(text, fields, recordName, names, true);
}

std::string dateTimeText(const DateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

}  // namespace pawlert::json
