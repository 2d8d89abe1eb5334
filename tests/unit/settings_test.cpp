#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/reply.hpp"
#include "core/settings.hpp"

using namespace pawlert;

TEST(DotEnv, FillsOnlyUnsetVariablesLastLineWinsAndUnquotes) {
    char dir[] = "/tmp/dotenv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/.env";
    std::ofstream(path) << "# comment\n"
                           "\n"
                           "PAWLERT_T_SET=from-file\n"
                           "export PAWLERT_T_EXPORTED = spaced \n"
                           "PAWLERT_T_DQ=\"a b\\n#c\"\n"
                           "PAWLERT_T_SQ='x \\n y'\n"
                           "PAWLERT_T_COMMENT=value # trailing\n"
                           "PAWLERT_T_EMPTY=\n"
                           "PAWLERT_T_TWICE=first\n"
                           "PAWLERT_T_TWICE=second\n"
                           "PAWLERT_T_SET=file-again\n"
                           "not a pair\n";
    setenv("PAWLERT_T_SET", "from-env", 1);
    unsetenv("PAWLERT_T_EMPTY");
    unsetenv("PAWLERT_T_TWICE");

    ASSERT_TRUE(settings::loadDotEnv(path));
    EXPECT_EQ(settings::get("PAWLERT_T_SET"), "from-env");  // the environment wins over every line
    EXPECT_EQ(settings::get("PAWLERT_T_TWICE"), "second");  // a repeated name: the last line wins
    EXPECT_EQ(settings::get("PAWLERT_T_EXPORTED"), "spaced");
    EXPECT_EQ(settings::get("PAWLERT_T_DQ"), "a b\n#c");
    EXPECT_EQ(settings::get("PAWLERT_T_SQ"), "x \\n y");
    EXPECT_EQ(settings::get("PAWLERT_T_COMMENT"), "value");
    EXPECT_EQ(settings::get("PAWLERT_T_EMPTY", "default"), "default");

    EXPECT_FALSE(settings::loadDotEnv(std::string(dir) + "/missing.env"));
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(ParseInt, AcceptsOnlySignAndDigits) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    };
    const Case cases[] = {
        {"7", true, 7},
        {"-3", true, -3},
        {"+12", true, 12},
        {"0", true, 0},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {" 7", false, 0},
        {"7 ", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"1.5", false, 0},
        {"-", false, 0},
    };
    for (const Case& c : cases) {
        std::int64_t v = 0;
        std::string err = parseInt(c.text, v);
        EXPECT_EQ(err.empty(), c.ok) << c.text << ": " << err;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}
