#include <gtest/gtest.h>

#include "core/reply.hpp"

using namespace pawlert;

// Request input is trimmed of Unicode white space, not only ASCII: a lone no-break space
// must not pass a required-field check, and Thai letters next to a space stay whole.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {" \t\r\n\v\fabc \t\r\n\v\f", "abc"},
        {"\u00A0", ""},                            // no-break space alone
        {"\u3000ชื่อ สกุล\u3000", "ชื่อ สกุล"},          // ideographic space; the inner space stays
        {"\u2000\u2003\u200A7\u202F\u205F", "7"},  // en quad, em space, hair space; narrow and math spaces
        {"\u0085\u1680x\u2028\u2029", "x"},        // next line, ogham space; line and paragraph separators
        {"\u200Bx\u200B", "\u200Bx\u200B"},        // zero-width space is not white space
        {"\u00E0\u0160", "\u00E0\u0160"},          // letters whose last byte is 0xA0
        {"ก", "ก"},
        {"a\xC2", "a\xC2"},  // a cut sequence is kept as it is
        {"\xE3\x80", "\xE3\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(TrimSpace, TrimLowerUsesTheSameWhiteSpace) {
    EXPECT_EQ(trimLower("\u00A0 SEVERE\u3000"), "severe");
    EXPECT_EQ(trimLower("\u2003Emergency"), "emergency");
    EXPECT_EQ(trimLower("\u00A0ด่วน\u00A0"), "ด่วน");
}
