#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pawlert {
namespace {

std::string safe(std::string_view line) {
    std::string out;
    log::appendSafe(out, line);
    return out;
}

// Whatever a request puts into a line, the line stays one line and cannot drive the terminal.
TEST(LogLine, ControlCharactersAreEscaped) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"🔍 user_id=5, type=all", "🔍 user_id=5, type=all"},  // ordinary text unchanged
        {"❌ ข้อผิดพลาด: a\tb\\c", "❌ ข้อผิดพลาด: a\tb\\c"},
        {"type=x\n2026/12/15 02:04:05 forged", "type=x\\n2026/12/15 02:04:05 forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"end\n", "end\\n"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"c1 \xc2\x85 \xc2\x9b ok \xc2\xa0", "c1 \\u0085 \\u009b ok \xc2\xa0"},
        // An indented line after a break continues its entry (lists written as one line).
        {"📋 found 2 reports\n   - SOS-1 → status = pending", "📋 found 2 reports\n   - SOS-1 → status = pending"},
    };
    for (const Case& c : cases) EXPECT_EQ(safe(c.in), c.want) << c.in;
}

TEST(LogLine, LongLinesAreCutOnCharacterBoundaries) {
    EXPECT_EQ(safe(std::string(8192, 'a')), std::string(8192, 'a'));
    EXPECT_EQ(safe(std::string(2'000'000, 'a')), std::string(8192, 'a') + "…[1991808 bytes cut]");
    // "ก" is three bytes: 8190 ASCII bytes then Thai letters keep no partial letter.
    std::string thai = std::string(8190, 'x') + "กขค";
    EXPECT_EQ(safe(thai), std::string(8190, 'x') + "…[9 bytes cut]");
    std::string escaped = safe(std::string(10000, '\n'));
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_TRUE(escaped.ends_with("…[1808 bytes cut]")) << escaped.substr(escaped.size() - 40);
}

}  // namespace
}  // namespace pawlert
