// Unit tests of the JSON writer and the request-body decoder (src/core/json.*). The text
// rules they check are documented in the conventions section of docs/openapi.yaml.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace pawlert::json;

namespace {

// writeString appends to an existing string, so a fresh one is used per case; the result includes
// the surrounding quotes.
std::string str(std::string_view s) {
    std::string out;
    writeString(out, s);
    return out;
}

// Same for writeNumber: each value is written into an empty string so the output can be compared
// whole.
std::string num(double d) {
    std::string out;
    writeNumber(out, d);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- writer

TEST(JsonWrite, StringEscaping) {
    // The replacement text expected once for each invalid input byte, joined into the wanted
    // output by concatenation.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain ASCII ~\x7f", "\"plain ASCII ~\x7f\""},
        {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"สวัสดี แมว 😀 é", "\"สวัสดี แมว 😀 é\""},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         R"("a\u2028b\u2029c")"},
        // Invalid UTF-8: one U+FFFD per offending byte.
        {"a\xFF"
         "b",
         "\"a" + fffd + "b\""},
        {"\xC0\xAF", "\"" + fffd + fffd + "\""},                        // overlong "/"
        {"\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\""},             // overlong, 3 bytes
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},             // UTF-8-encoded surrogate
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
        {"x\xE2\x82", "\"x" + fffd + fffd + "\""},                      // truncated at the end
        {"\xE2\x82<", "\"" + fffd + fffd + "\\u003c\""},                // truncated before ASCII
        {"\x80\xBF", "\"" + fffd + fffd + "\""},                        // lone continuation bytes
    };
    // The raw input is printed on failure so the failing case can be found.
    for (const auto& c : cases) EXPECT_EQ(str(c.in), c.out) << "input: " << c.in;
}

// Integral values print without a decimal point and -0.0 keeps its sign. Magnitudes from 1e-6 up
// to below 1e21 print in plain decimal with the shortest digits that read back as the same double.
// Larger values pad with zeros. Outside that range an exponent form with "e+" or "e-" and no
// leading zeros is used. For example, 1e20 prints 21 digits but 1e21 gives "1e+21", and 1e-6 is
// "0.000001" but 1e-7 is "1e-7".
TEST(JsonWrite, Numbers) {
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {13, "13"},
        {0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {3.14, "3.14"},
        {-2.5, "-2.5"},
        {123456789.125, "123456789.125"},
        {1e-6, "0.000001"},
        {-0.000001, "-0.000001"},
        {0.000001234, "0.000001234"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},  // shortest digits, zero-filled
        {9.999e20, "999900000000000000000"},
        {1e21, "1e+21"},
        {-1.5e21, "-1.5e+21"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-9.99e-7, "-9.99e-7"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    // Not-a-number and both infinities have no JSON form and are written as null, as the last
    // three cases show.
    for (const auto& c : cases) EXPECT_EQ(num(c.in), c.out) << "value: " << c.in;
}

// The last DateTime field counts microseconds: 500000 prints as ".5". A fraction appears only when
// nonzero and drops trailing zeros, so 120000 gives ".12" and 1 gives ".000001". The year is
// zero-padded to four digits.
TEST(JsonWrite, DateTimes) {
    struct Case {
        DateTime in;
        const char* out;
    } cases[] = {
        {{2024, 3, 5, 7, 8, 9, 0}, "2024-03-05T07:08:09Z"},
        {{2024, 12, 31, 23, 59, 59, 500000}, "2024-12-31T23:59:59.5Z"},
        {{2024, 1, 1, 0, 0, 0, 1}, "2024-01-01T00:00:00.000001Z"},
        {{2024, 1, 1, 0, 0, 0, 123456}, "2024-01-01T00:00:00.123456Z"},
        {{2024, 1, 1, 0, 0, 0, 120000}, "2024-01-01T00:00:00.12Z"},
        {{33, 1, 1, 0, 0, 0, 0}, "0033-01-01T00:00:00Z"},
    };
    // toText must wrap exactly the text rfc3339 returns in quotes, so the two forms cannot drift
    // apart.
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339(c.in), c.out);
        EXPECT_EQ(toText(c.in), std::string("\"") + c.out + "\"");
    }
}

// Map keys are ordered by raw bytes. The empty key comes first, and "a_b" precedes "ab" because
// '_' (0x5F) is below 'b' (0x62). Record keeps insertion order, including members added by add
// after construction.
TEST(JsonWrite, MapsSortByBytesRecordsKeepOrder) {
    // "ก" is E0 B8 81: after every ASCII name. Upper case sorts before lower case.
    Map m{{"ก", 1}, {"b", 2}, {"B", 3}, {"ab", 4}, {"a_b", 5}, {"", 6}};
    EXPECT_EQ(toText(m), R"({"":6,"B":3,"a_b":5,"ab":4,"b":2,"ก":1})");

    Record r{{"zeta", 1}, {"alpha", "x"}};
    r.add("mid", nullptr);
    EXPECT_EQ(toText(r), R"({"zeta":1,"alpha":"x","mid":null})");

    EXPECT_EQ(toText(Map{}), "{}");
    EXPECT_EQ(toText(Record{}), "{}");
    // Empty containers print as bare braces or brackets, with no whitespace inside.
    EXPECT_EQ(toText(Array{}), "[]");
}

// Array holds one value of every kind the writer accepts. The minimum int64 is spelled
// -9223372036854775807LL - 1 because 9223372036854775808 does not fit a long long. An empty
// std::optional writes null and an engaged one writes its value. DateTime is written as quoted RFC
// 3339 text.
TEST(JsonWrite, ValuesOfEveryKind) {
    std::optional<int> none, some = 7;
    Array a{null,
            true,
            false,
            42,
            -9223372036854775807LL - 1,
            2.5,
            "s<",
            DateTime{2000, 1, 2, 3, 4, 5, 0},
            Array{1, Array{}},
            Map{{"k", Map{}}},
            none,
            some};
    EXPECT_EQ(toText(a), R"([null,true,false,42,-9223372036854775808,2.5,"s\u003c","2000-01-02T03:04:05Z",)"
                         R"([1,[]],{"k":{}},null,7])");

    // write appends to the string it is given instead of replacing it, so the prefix survives.
    std::string out = "prefix:";
    write(out, Map{{"a", 1}});
    EXPECT_EQ(out, R"(prefix:{"a":1})");
}

// ---------------------------------------------------------------- decoder

namespace {

// Record with one field of each kind the decoder fills. operator== lets a whole record be compared
// with EXPECT_EQ.
struct Req {
    std::string name;
    int age = 0;
    std::int64_t big = 0;
    double score = 0;
    bool ok = false;
    bool operator==(const Req&) const = default;

    // The record name used in error messages, as in "field Req.age".
    static constexpr std::string_view jsonName = "Req";
    // Maps member names to pointers into this object, so the list is only valid while this Req
    // lives.
    Fields jsonFields() { return {{"name", &name}, {"age", &age}, {"big", &big}, {"score", &score}, {"ok", &ok}}; }
};

// Builds the expected record, with defaults for the fields a case leaves unset.
Req filled(std::string name = "", int age = 0, std::int64_t big = 0, double score = 0, bool ok = false) {
    return Req{std::move(name), age, big, score, ok};
}

}  // namespace

// Member names match ignoring letter case, and null leaves a field unchanged. In the duplicate
// case "age":1 then "age":null leaves age 1, while a later "name" replaces an earlier one. Unknown
// members are skipped whatever they hold, even a number beyond double range, and text after the
// first complete value is ignored. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
// big must be read as an exact integer. 9999 nested brackets inside a skipped member still decode.
TEST(JsonDecode, Success) {
    struct Case {
        std::string body;
        Req want;
    } cases[] = {
        {R"({"name":"a","age":5,"big":9007199254740993,"score":1.5,"ok":true})",
         filled("a", 5, 9007199254740993, 1.5, true)},
        {R"({"NAME":"a","Age":-5,"bIG":1,"SCORE":2,"Ok":false})", filled("a", -5, 1, 2, false)},
        {"{\"\xC5\xBF"
         "core\":3,\"o\xE2\x84\xAA\":true}",
         filled("", 0, 0, 3, true)},  // ſ and Kelvin sign fold
        {R"({"name":null,"age":null,"big":null,"score":null,"ok":null})", filled()},
        {R"({})", filled()},
        {"null", filled()},
        {" \n\tnull x", filled()},
        {R"({"unknown":{"deep":[1,{"x":"y"}],"n":1.5e999},"other":[true,null],"name":"n"})", filled("n")},
        {R"({"name":"first","name":"last","age":1,"age":null})", filled("last", 1)},
        {R"({"name":"x"} garbage)", filled("x")},
        {R"(  {"name":"x"}{"name":"y"})", filled("x")},
        {R"({"age":2147483647,"big":-9223372036854775808})", filled("", 2147483647, INT64_MIN)},
        {R"({"age":-2147483648,"big":9223372036854775807})", filled("", INT32_MIN, INT64_MAX)},
        {R"({"age":-0,"score":1e2})", filled("", 0, 0, 100)},
        {R"({"score":0.1,"big":0})", filled("", 0, 0, 0.1)},
        {R"({"score":1e-400})", filled()},  // underflow reads as zero
        {R"({"score":123456789012345678901234567890})", filled("", 0, 0, 123456789012345678901234567890.0)},
        {R"({"name":"\u0e41\u0e21\u0e27 \"q\" \\ \/ \ud83d\ude00"})", filled("แมว \"q\" \\ / 😀")},
        {R"({"name":"a\ud800b\udc00c\ud800\ud800\udc00"})",  // unpaired surrogates become U+FFFD
         filled("a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD"
                "c\xEF\xBF\xBD\xF0\x90\x80\x80")},
        {"{\"name\":\"a\xFF\xE2\x82z\"}", filled("a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz")},  // invalid UTF-8
        {"{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"ok\":true}", filled("", 0, 0, 0, true)},
    };
    // Each case decodes into a fresh Req; decodeInto returns an empty string on success and the
    // error text otherwise.
    for (const auto& c : cases) {
        Req r;
        EXPECT_EQ(decodeInto(c.body, r), "") << c.body.substr(0, 80);
        EXPECT_EQ(r, c.want) << c.body.substr(0, 80);
    }
    // Checked apart from the table because operator== treats 0.0 and -0.0 as equal, so only
    // signbit shows that the sign of -0 is kept.
    Req r;
    ASSERT_EQ(decodeInto(R"({"score":-0})", r), "");
    EXPECT_TRUE(std::signbit(r.score));
}

// Type errors name the record, the field and its type. For a number the literal is quoted as
// written, so an int rejects 1.0 and 1e2 even though they are integral. Other JSON kinds are named
// only by kind. The int field is 32-bit, so 2147483648 fails. With duplicates, the first failing
// member decides even if a later one would fit. Syntax errors report the first bad character. An
// empty or blank body gives "EOF" and a cut-off one "unexpected EOF". In {"age":01} the number
// ends after 0, so '1' comes "after object key:value pair".
TEST(JsonDecode, Failures) {
    struct Case {
        std::string body, error;
    } cases[] = {
        // wrong JSON type for the field
        {R"({"age":"5"})", "json: cannot unmarshal string into field Req.age of type int"},
        {R"({"AGE":1.5})", "json: cannot unmarshal number 1.5 into field Req.age of type int"},
        {R"({"age":1.0})", "json: cannot unmarshal number 1.0 into field Req.age of type int"},
        {R"({"age":1e2})", "json: cannot unmarshal number 1e2 into field Req.age of type int"},
        {R"({"age":2147483648})", "json: cannot unmarshal number 2147483648 into field Req.age of type int"},
        {R"({"age":-2147483649})", "json: cannot unmarshal number -2147483649 into field Req.age of type int"},
        {R"({"big":9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into field Req.big of type int64"},
        {R"({"big":-9223372036854775809})",
         "json: cannot unmarshal number -9223372036854775809 into field Req.big of type int64"},
        {R"({"big":true})", "json: cannot unmarshal bool into field Req.big of type int64"},
        {R"({"score":"1"})", "json: cannot unmarshal string into field Req.score of type float64"},
        {R"({"score":1e400})", "json: cannot unmarshal number 1e400 into field Req.score of type float64"},
        {R"({"name":5})", "json: cannot unmarshal number into field Req.name of type string"},
        {R"({"name":true})", "json: cannot unmarshal bool into field Req.name of type string"},
        {R"({"name":["a"]})", "json: cannot unmarshal array into field Req.name of type string"},
        {R"({"name":{"a":1}})", "json: cannot unmarshal object into field Req.name of type string"},
        {R"({"ok":1})", "json: cannot unmarshal number into field Req.ok of type bool"},
        {R"({"ok":"true"})", "json: cannot unmarshal string into field Req.ok of type bool"},
        {R"({"age":"x","age":5,"ok":1})", "json: cannot unmarshal string into field Req.age of type int"},
        // top level not an object
        {"[1]", "json: cannot unmarshal array into value of type Req"},
        {R"("s")", "json: cannot unmarshal string into value of type Req"},
        {"5", "json: cannot unmarshal number into value of type Req"},
        {"true", "json: cannot unmarshal bool into value of type Req"},
        // not JSON: the first syntax error, in the service's words
        {"", "EOF"},
        {" \r\n\t", "EOF"},
        {R"({"name":"x")", "unexpected EOF"},
        {R"({"na)", "unexpected EOF"},
        {"tru", "unexpected EOF"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
        {"\x80", "invalid character '\\u0080' looking for beginning of value"},
        {"'a'", "invalid character '\\'' looking for beginning of value"},
        {R"({"name" "x"})", "invalid character '\"' after object key"},
        {R"({"name":"x",})", "invalid character '}' looking for beginning of object key string"},
        {R"({name:1})", "invalid character 'n' looking for beginning of object key string"},
        {R"({"age":01})", "invalid character '1' after object key:value pair"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"[1 2]", "invalid character '2' after array element"},
        {"{\"name\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
        {"{\"name\":\"a\n\"}", "invalid character '\\n' in string literal"},
        {R"({"name":"\q"})", "invalid character 'q' in string escape code"},
        {R"({"name":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
        {R"({"ok":tx})", "invalid character 'x' in literal true (expecting 'r')"},
        {R"({"ok":fals})", "invalid character '}' in literal false (expecting 'e')"},
        {R"({"ok":nul})", "invalid character '}' in literal null (expecting 'l')"},
        {R"({"age":-})", "invalid character '}' in numeric literal"},
        {R"({"age":1.})", "invalid character '}' after decimal point in numeric literal"},
        {R"({"age":1e})", "invalid character '}' in exponent of numeric literal"},
        {R"({"a":1,/*c*/})", "invalid character '/' looking for beginning of object key string"},
        {std::string(10001, '['), "invalid character '[' exceeded max depth"},
    };
    // Only the message is checked; the test does not look at what r holds after a failure.
    for (const auto& c : cases) {
        Req r;
        EXPECT_EQ(decodeInto(c.body, r), c.error) << c.body.substr(0, 80);
    }
}

// decode takes a field list directly. Without a record name, messages say "request", and names
// still match ignoring case: "N" fills n.
TEST(JsonDecode, DefaultRecordNameAndPlainFields) {
    int n = 0;
    EXPECT_EQ(decode(R"({"n":"x"})", {{"n", &n}}), "json: cannot unmarshal string into field request.n of type int");
    EXPECT_EQ(decode("[]", {{"n", &n}}), "json: cannot unmarshal array into value of type request");
    EXPECT_EQ(decode(R"({"N":3})", {{"n", &n}}), "");
    EXPECT_EQ(n, 3);
}

// Bodies read as plain objects match member names byte for byte: a name in another letter
// case (or with a folding character) is an unknown member, ignored whatever its value.
TEST(JsonDecode, ExactNamesMatchByteForByte) {
    struct Case {
        std::string body;
        Req want;
    } cases[] = {
        {R"({"name":"a","age":5,"big":7,"score":1.5,"ok":true})", filled("a", 5, 7, 1.5, true)},
        {R"({"NAME":"a","Age":5,"bIG":1,"SCORE":2,"Ok":true})", filled()},
        {R"({"AGE":"not a number","Ok":"x","name":"n"})", filled("n")},
        {"{\"\xC5\xBF"
         "core\":3,\"o\xE2\x84\xAA\":true}",
         filled()},
        {R"({"Name":"first","name":"exact","NAME":"last"})", filled("exact")},
        {R"({"n\u0061me":"escaped"})", filled("escaped")},
    };
    for (const auto& c : cases) {
        Req r;
        EXPECT_EQ(decodeInto(c.body, r, Names::Exact), "") << c.body;
        EXPECT_EQ(r, c.want) << c.body;
    }
    // Everything else is as for request records.
    Req r;
    // A member whose name matches exactly still has its type checked, with the same message as the
    // default mode.
    EXPECT_EQ(decodeInto(R"({"age":"x"})", r, Names::Exact),
              "json: cannot unmarshal string into field Req.age of type int");
    EXPECT_EQ(decodeInto("[1]", r, Names::Exact), "json: cannot unmarshal array into value of type Req");
    // In Exact mode, "N" is ignored and the optional n stays empty even though "n" holds a string,
    // without an error; the next test covers this leniency.
    std::optional<double> n;
    EXPECT_EQ(decode(R"({"N":2,"n":"x"})", {{"n", &n}}, "request", Names::Exact), "");
    EXPECT_EQ(n, std::nullopt);
}

TEST(JsonDecode, LenientFieldsHoldOnlyTheirOwnKind) {
    struct Case {
        std::string body;
        std::optional<double> number;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {R"({"n":5.5,"t":"why"})", 5.5, "why"},
        {R"({"n":"5","t":5})", std::nullopt, std::nullopt},
        {R"({"n":null,"t":null})", std::nullopt, std::nullopt},
        {R"({"n":[1],"t":{"a":"b"}})", std::nullopt, std::nullopt},
        {R"({"n":true,"t":false})", std::nullopt, std::nullopt},
        {R"({"n":1e400,"t":""})", std::nullopt, ""},
        {R"({"n":1,"n":"x","t":"a","t":2})", std::nullopt, std::nullopt},  // the last member decides
        {R"({"N":2,"T":"b\u0041"})", 2.0, "bA"},
        {"{}", std::nullopt, std::nullopt},
    };
    // Fresh optionals per case, so an empty result means nothing was stored, not a leftover from
    // an earlier case.
    for (const auto& c : cases) {
        std::optional<double> n;
        std::optional<std::string> t;
        EXPECT_EQ(decode(c.body, {{"n", &n}, {"t", &t}}), "") << c.body;
        EXPECT_EQ(n, c.number) << c.body;
        EXPECT_EQ(t, c.text) << c.body;
    }
}

// Unlike rfc3339, this form joins date and time with a space, has no "Z", and drops the
// microseconds even when they are nonzero.
TEST(DateTimeText, PlainWallClockFormWithoutFraction) {
    EXPECT_EQ(dateTimeText({2024, 5, 1, 9, 8, 7, 500000}), "2024-05-01 09:08:07");
    EXPECT_EQ(dateTimeText({}), "0001-01-01 00:00:00");
}
