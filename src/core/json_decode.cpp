// The request-body decoder. It parses with Boost.JSON's SAX parser and applies each member
// to its field as it goes (no DOM is built). When Boost.JSON rejects the text, a small syntax
// scanner (json_errors.cpp) runs over it to name the first error in the words of the
// service's error texts, which some routes pass on to the client.
#include "core/json_decode.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/json_detail.hpp"

namespace pawlert::json {

using detail::appendValidUtf8;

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

    std::string message = detail::firstSyntaxError(text);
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

}  // namespace pawlert::json
