/*
 * Tests the HTTP helpers: form-style query decoding with parseQuery, case-insensitive header
 * lookup and editing on Request and Response, and Body. Body keeps appended bytes in memory up to
 * a limit and spills beyond it. readAll drains a Body through a fresh reader in fixed-size steps,
 * so reads of several sizes can be compared with text().
 */
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pawlert {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case checks one decoding rule. '+' becomes a space and %XX a byte. Pairs keep their order
// and repeated names. A pair without '=' gets an empty value, only the first '=' splits, and empty
// pieces between '&' are skipped.
TEST(ParseQuery, DecodesLikeFormEncoding) {
    struct Case {
        const char* raw;
        Pairs want;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"q=hello+world%21", {{"q", "hello world!"}}},
        {"k%20x=%E0%B8%81", {{"k x", "\xE0\xB8\x81"}}},
        {"flag&=v&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"a=1;b=2&c=3", {{"c", "3"}}},           // a pair containing ';' is dropped
        {"bad=%zz&ok=1&cut=%4", {{"ok", "1"}}},  // malformed escapes drop the pair
        {"%=1&b=%", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseQuery(c.raw), c.want) << c.raw;
}

// query returns the first value of a repeated name ("5", not "6"). It reads "" both for an empty
// value and for a missing name, so only hasQuery tells the two apart.
TEST(Request, QueryFirstValueAndPresence) {
    Request r;
    r.rawQuery = "user_id=5&user_id=6&empty=";
    EXPECT_EQ(r.query("user_id"), "5");
    EXPECT_TRUE(r.hasQuery("empty"));
    EXPECT_EQ(r.query("empty"), "");
    EXPECT_FALSE(r.hasQuery("missing"));
    EXPECT_EQ(r.query("missing"), "");
}

TEST(Headers, LookupIgnoresLetterCase) {
    Request r;
    r.headers = {{"X-User-ID", "7"}, {"x-user-id", "8"}, {"Content-Type", "text/plain"}};
    EXPECT_EQ(r.header("x-USER-id"), "7");
    EXPECT_TRUE(r.hasHeader("CONTENT-TYPE"));
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_EQ(r.header("Authorization"), "");

    Response w;
    w.add("Content-Type", "application/json");
    w.add("content-type", "text/html");
    w.add("X-Other", "1");
    // set replaces every header of that name, in any letter case, with a single one; the two
    // Content-Type entries become one, so with X-Other the count is 2.
    w.set("CONTENT-TYPE", "text/plain");
    EXPECT_EQ(w.get("content-type"), "text/plain");
    EXPECT_EQ(w.headers.size(), 2u);
    w.remove("x-other");
    EXPECT_FALSE(w.has("X-Other"));
}

// Reading stops at the first read that returns zero or less. A new reader is taken on each call,
// which lets the same body be read twice below.
std::string readAll(const Body& body, std::size_t step) {
    std::string out, buf(step, '\0');
    auto reader = body.reader();
    for (long n; (n = reader.read(buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
    return out;
}

// With a limit of 16, appends of 10 and 6 bytes stay in memory. The 17th byte moves everything
// out, leaving memory() empty, while size() and text() still cover all 21 bytes.
TEST(Body, StaysInMemoryUpToTheLimitThenSpills) {
    const std::size_t limit = 16;
    Body body;
    ASSERT_TRUE(body.append("0123456789", 10, limit));
    ASSERT_TRUE(body.append("abcdef", 6, limit));  // exactly the limit
    EXPECT_FALSE(body.spilled());
    EXPECT_EQ(body.memory(), "0123456789abcdef");

    ASSERT_TRUE(body.append("X", 1, limit));
    EXPECT_TRUE(body.spilled());
    EXPECT_TRUE(body.memory().empty());
    ASSERT_TRUE(body.append("tail", 4, limit));

    const std::string want = "0123456789abcdefXtail";
    EXPECT_EQ(body.size(), want.size());
    EXPECT_EQ(body.text(), want);
    // Odd read sizes cross the point where the body spilled.
    EXPECT_EQ(readAll(body, 3), want);
    EXPECT_EQ(readAll(body, 7), want);

    // After the move the source reports not spilled, while the moved-to body keeps the spilled
    // text.
    Body moved = std::move(body);
    EXPECT_TRUE(moved.spilled());
    EXPECT_EQ(moved.text(), want);
    EXPECT_FALSE(body.spilled());
}

TEST(Body, FromStringReadsBack) {
    Body body = Body::fromString("hello");
    EXPECT_FALSE(body.spilled());
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(readAll(body, 2), "hello");
    // An empty Body gives a reader that returns nothing on the first read.
    EXPECT_EQ(readAll(Body{}, 4), "");
}

}  // namespace
}  // namespace pawlert
