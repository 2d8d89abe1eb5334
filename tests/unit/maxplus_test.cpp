// Unit tests of the MaxPlus records (src/outbound/maxplus.*): Base64 and reading replies.
#include "outbound/maxplus.hpp"

#include <gtest/gtest.h>

using namespace pawlert::outbound;

// Covers every padding length: one and four input bytes end in "==", two in "=", and three in
// none. The last case passes bytes above 0x7F and a zero byte, so it gives the length 3
// explicitly; building from a C string would stop at the zero.
TEST(MaxPlus, Base64Padding) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("foob"), "Zm9vYg==");
    EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(MaxPlus, ReadsReplies) {
    MaxPlusResponse r;
    // decode returns an empty string on success and an error text otherwise. This body mixes key
    // case ("ID", "TYPE") and holds a null array element, which still becomes a part, with an
    // empty Type.
    ASSERT_EQ(decode(R"({"ID":"m1","Content":[{"type":"text","text":"a"},null,{"TYPE":"image"}],"stop_reason":null,)"
                     R"("error":{"type":"overloaded","message":"busy"},"usage":{"input_tokens":3}})",
                     r),
              "");
    EXPECT_EQ(r.ID, "m1");
    ASSERT_EQ(r.Content.size(), 3u);
    EXPECT_EQ(r.Content[0].Text, "a");
    EXPECT_EQ(r.Content[1].Type, "");
    EXPECT_EQ(r.Content[2].Type, "image");
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message, "busy");

    // A bare JSON null, and null error and content members, decode without error and leave Content
    // empty and Error unset.
    MaxPlusResponse empty;
    EXPECT_EQ(decode("null", empty), "");
    EXPECT_TRUE(empty.Content.empty());
    EXPECT_FALSE(empty.Error);
    EXPECT_EQ(decode(R"({"error":null,"content":null})", empty), "");
    EXPECT_FALSE(empty.Error);
}

// Each body must give a non-empty error: not JSON, JSON that is not an object, members of the
// wrong type, or text after the object.
TEST(MaxPlus, RefusesRepliesOfTheWrongShape) {
    for (const char* body :
         {"", "not json", "[]", "\"text\"", R"({"content":"x"})", R"({"content":[1]})", R"({"content":[{"text":5}]})",
          R"({"error":"boom"})", R"({"id":7})", R"({"content":[]} trailing)"}) {
        SCOPED_TRACE(body);
        MaxPlusResponse r;
        EXPECT_NE(decode(body, r), "");
    }
}
