// The syntax scanner behind the decoder's error texts: when Boost.JSON rejects a body, it
// names the first error in the words the service's error texts use, which some routes pass
// on to the client.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_detail.hpp"

namespace pawlert::json::detail {
namespace {

// The offending byte as error texts quote it: printable ASCII as itself, control
// characters as escapes ('\n', '\x01'), and a byte of 0x80 or more read as the Latin-1
// character of that number ('é', '\u0080' where that character is not printable).
std::string quoteChar(unsigned char c) {
    // Quote marks get their own forms: a single quote is backslash-escaped ('\''), and a double
    // quote appears bare between single quotes.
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
            // Control bytes without a named escape, and DEL, become \x plus two lowercase hex
            // digits, e.g. 0x01 gives '\x01' and 0x7F gives '\x7f'.
            if (c < 0x20 || c == 0x7F) {
                s += "\\x";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else if (c < 0x80) {
                s += char(c);
            } else if (c >= 0xA1 && c != 0xAD) {  // Latin-1 printable: the byte read as U+00XX
                // The byte is re-encoded as the two-byte UTF-8 form of U+00XX, e.g. 0xE9:
                // 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9, which reads as é.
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
    // Each byte goes through step; the scan stops at the first error or once the top-level value
    // is complete, so bytes after a complete value are never examined and do not make an error.
    std::string scan(std::string_view text) {
        for (char ch : text) {
            Op op = step(static_cast<unsigned char>(ch));
            if (op == Op::Error) return err_;
            if (op == Op::End) return "";
        }
        // A number can only end on the byte after it, so one extra space is fed: "12" ends in One,
        // the space reaches endValue with an empty stack, and End comes back. If this step fails
        // instead, as for "1.", err_ is ignored and the text counts as cut short.
        if (step(' ') == Op::End) return "";  // a top-level number ends at the end of the text
        // The text ended inside a value: "unexpected EOF" once any non-space byte was seen, "EOF"
        // for empty or whitespace-only text.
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
    // What the innermost open container expects after its next value: ObjectKey until ':' turns it
    // into ObjectValue, and ',' turns it back.
    enum class Ctx : char { ObjectKey, ObjectValue, ArrayValue };
    static constexpr std::size_t kMaxDepth = 10000;

    static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    static bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // Stores the message in err_ for scan to return, e.g. "invalid character 'x' looking for
    // beginning of value".
    Op error(unsigned char c, std::string_view context) {
        err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
        return Op::Error;
    }
    Op push(unsigned char c, Ctx ctx) {
        stack_.push_back(ctx);
        // The frame is pushed before the check, so the bracket that would open level 10001 is the
        // one reported.
        if (stack_.size() > kMaxDepth) return error(c, "exceeded max depth");
        return Op::Continue;
    }
    Op pop() {
        stack_.pop_back();
        st_ = St::EndValue;
        // The closing bracket leaves the scanner after a value; when no container is left open,
        // the top-level value is complete.
        return stack_.empty() ? Op::End : Op::Continue;  // the top-level value is complete
    }
    // beginValue has already consumed the first letter, so matching starts at index 1 of the word.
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
                // "[]": with the ArrayValue frame on top, endValue pops it at ']'.
                if (c == ']') return endValue(c);
                return beginValue(c);
            case St::BeginValue:
                return beginValue(c);
            case St::BeginStringOrEmpty:
                if (isSpace(c)) return Op::Continue;
                if (c == '}') {
                    // "{}": the frame still says ObjectKey, where endValue would reject '}' as
                    // "after object key"; switching it to ObjectValue lets endValue pop the
                    // object.
                    stack_.back() = Ctx::ObjectValue;
                    return endValue(c);
                }
                // Anything but whitespace or '}' must open a key string.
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
                // Reached only if bytes keep coming after the top-level value; scan has already
                // returned by then.
                return Op::End;
            case St::InString:
                // A closing quote ends the string as a value, a raw byte below 0x20 is rejected,
                // and bytes of 0x80 or more pass unchecked.
                if (c == '"')
                    st_ = St::EndValue;
                else if (c == '\\')
                    st_ = St::InStringEsc;
                else if (c < 0x20)
                    return error(c, "in string literal");
                return Op::Continue;
            case St::InStringEsc:
                // The c check keeps byte 0 from matching the terminating NUL of the set, which
                // strchr would find.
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
                // pos_ counts hex digits here; after the fourth the string continues.
                if (++pos_ == 4) st_ = St::InString;
                return Op::Continue;
            // Number states: Neg after '-', Zero after a leading 0 (no further integer digits),
            // One in integer digits, Dot after '.', Dot0 in fraction digits, E after 'e', ESign
            // after its sign, E0 in exponent digits.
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
                // E.g. "tru!" reports "invalid character '!' in literal true (expecting 'e')".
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

    // Called with the byte after a value. With no open container, the top-level value is complete
    // and c is not examined.
    Op endValue(unsigned char c) {
        if (stack_.empty()) {
            st_ = St::EndTop;
            return Op::End;
        }
        // Whitespace between a value and its separator keeps the state, so the next byte comes
        // back here.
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

    // stack_ holds the open containers, innermost at the back. word_ and pos_ serve Literal (index
    // of the next letter), and pos_ also serves InStringEscU (hex digits seen). err_ holds the
    // first error's text.
    St st_ = St::BeginValue;
    std::vector<Ctx> stack_;
    std::string_view word_;
    std::size_t pos_ = 0;
    std::string err_;
};

}  // namespace

// A fresh scanner for each call, since its state and stack persist between steps.
std::string firstSyntaxError(std::string_view text) { return SyntaxScanner().scan(text); }

}  // namespace pawlert::json::detail
