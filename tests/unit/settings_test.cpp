/*
 * Tests the settings layer, which loads a dotenv file into the process environment without
 * overriding names already set, builds a Settings value from environment variables with a fallback
 * for each field, and parses integers strictly. The tests change the real process environment
 * through setenv and unsetenv, so each test unsets the names it touched before it ends.
 * Settings::fromEnvironment is called again after each change because a built Settings value keeps
 * what it read.
 */
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/reply.hpp"
#include "core/settings.hpp"

using namespace pawlert;

TEST(DotEnv, FillsOnlyUnsetVariablesLastLineWinsAndUnquotes) {
    // mkdtemp rewrites the six X characters in place, so dir must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/dotenv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/.env";
    // The file holds a comment line, a blank line, an export prefix with spaces around the equals
    // sign, double and single quotes, a trailing comment, an empty value, a repeated name, a name
    // already in the environment and a line without an equals sign, which must be skipped without
    // failing the load.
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
    // Set before loading, so both PAWLERT_T_SET lines in the file must lose to it.
    setenv("PAWLERT_T_SET", "from-env", 1);
    // Cleared so a value left over from an earlier run cannot mask what the file supplies.
    unsetenv("PAWLERT_T_EMPTY");
    unsetenv("PAWLERT_T_TWICE");

    ASSERT_TRUE(settings::loadDotEnv(path));
    EXPECT_EQ(settings::get("PAWLERT_T_SET"), "from-env");  // the environment wins over every line
    EXPECT_EQ(settings::get("PAWLERT_T_TWICE"), "second");  // a repeated name: the last line wins
    EXPECT_EQ(settings::get("PAWLERT_T_EXPORTED"), "spaced");
    // Inside double quotes the backslash-n escape becomes a real newline, and the hash stays as
    // text instead of starting a comment.
    EXPECT_EQ(settings::get("PAWLERT_T_DQ"), "a b\n#c");
    // Single quotes keep the backslash and the n as two plain characters.
    EXPECT_EQ(settings::get("PAWLERT_T_SQ"), "x \\n y");
    EXPECT_EQ(settings::get("PAWLERT_T_COMMENT"), "value");
    // Whether the empty line sets an empty value or none at all, get returns the default it is
    // given.
    EXPECT_EQ(settings::get("PAWLERT_T_EMPTY", "default"), "default");

    // A missing file makes loadDotEnv return false.
    EXPECT_FALSE(settings::loadDotEnv(std::string(dir) + "/missing.env"));
    std::remove(path.c_str());
    rmdir(dir);
}

// Every number setting under its name and with its default from the README's table: unset,
// empty, zero, negative or not a number gives the default; a positive number is taken.
TEST(Settings, NumbersFallBackToTheirDefaults) {
    // The cores this process may run on (a CPU set or taskset can leave fewer than the machine has).
    cpu_set_t allowed;
    // CPU_ZERO clears the set before sched_getaffinity fills it, and pid 0 means the calling
    // process.
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Two defaults below depend on cores: PASSWORD_THREADS is half of it with a floor of one (3
    // cores gives 1, and 1 core gives max(1, 0) = 1), and IO_THREADS equals it.
    const long cores = CPU_COUNT(&allowed);
    struct Case {
        const char* name;
        // A pointer to a long member lets one loop check every field through the expression
        // result.*member.
        long Settings::*member;
        long def;
    };
    const Case cases[] = {
        {"MAXPLUS_TIMEOUT_SECONDS", &Settings::maxplusTimeoutSeconds, 60},
        {"MAXPLUS_MAX_CONCURRENT", &Settings::maxplusMaxConcurrent, 8},
        {"TOKEN_TTL_HOURS", &Settings::tokenTtlHours, 720},
        {"TOKEN_RECHECK_SECONDS", &Settings::tokenRecheckSeconds, 60},
        {"LOGIN_MAX_FAILURES_PER_ACCOUNT", &Settings::loginMaxFailuresPerAccount, 10},
        {"LOGIN_MAX_FAILURES_PER_ADDRESS", &Settings::loginMaxFailuresPerAddress, 100},
        {"LOGIN_FAILURE_WINDOW_SECONDS", &Settings::loginFailureWindowSeconds, 900},
        {"RESET_MAX_REQUESTS_PER_ACCOUNT", &Settings::resetMaxRequestsPerAccount, 3},
        {"RESET_MAX_REQUESTS_PER_ADDRESS", &Settings::resetMaxRequestsPerAddress, 20},
        {"RESET_REQUEST_WINDOW_SECONDS", &Settings::resetRequestWindowSeconds, 900},
        {"RESET_MAX_GUESSES_PER_DAY", &Settings::resetMaxGuessesPerDay, 10},
        {"REQUEST_THREADS", &Settings::requestThreads, 32},
        {"REQUEST_QUEUE", &Settings::requestQueue, 1024},
        {"PASSWORD_THREADS", &Settings::passwordThreads, std::max(1L, cores / 2)},
        {"PASSWORD_QUEUE", &Settings::passwordQueue, 256},
        {"IO_THREADS", &Settings::ioThreads, cores},
        {"MAX_JSON_BODY_BYTES", &Settings::maxJsonBodyBytes, 1048576},
        {"MAX_BODY_BYTES", &Settings::maxBodyBytes, 67108864},
        {"BODY_MEMORY_BUDGET_BYTES", &Settings::bodyMemoryBudgetBytes, 67108864},
        {"BODY_DISK_BUDGET_BYTES", &Settings::bodyDiskBudgetBytes, 2147483648},
        {"MAX_UPLOADS_PER_ADDRESS", &Settings::maxUploadsPerAddress, 16},
        {"HEADER_TIMEOUT_SECONDS", &Settings::headerTimeoutSeconds, 15},
        {"BODY_TIMEOUT_SECONDS", &Settings::bodyTimeoutSeconds, 20},
        {"BODY_MIN_BYTES_PER_SECOND", &Settings::bodyMinBytesPerSecond, 1024},
        {"IDLE_TIMEOUT_SECONDS", &Settings::idleTimeoutSeconds, 60},
        {"WRITE_TIMEOUT_SECONDS", &Settings::writeTimeoutSeconds, 30},
        {"MAX_CONNECTIONS", &Settings::maxConnections, 10000},
        {"SHUTDOWN_GRACE_SECONDS", &Settings::shutdownGraceSeconds, 10},
    };
    for (const Case& c : cases) {
        unsetenv(c.name);
        EXPECT_EQ(Settings::fromEnvironment().*c.member, c.def) << c.name << " unset";
        // Each bad text tests one fallback rule: empty, zero, negative, not a number, and a
        // trailing space, which shows that surrounding whitespace is not accepted.
        for (const char* bad : {"", "0", "-5", "abc", "7 "}) {
            setenv(c.name, bad, 1);
            EXPECT_EQ(Settings::fromEnvironment().*c.member, c.def) << c.name << "=" << bad;
        }
        // 12 differs from every default in the table, so a match proves the variable was actually
        // read.
        setenv(c.name, "12", 1);
        EXPECT_EQ(Settings::fromEnvironment().*c.member, 12) << c.name;
        // Unset again so later cases and tests see the default.
        unsetenv(c.name);
    }
}

// Texts: the default when unset or empty; the database pool follows the request threads
// unless it is set; the mail settings are read at each call.
TEST(Settings, TextsPoolSizeAndMail) {
    // DB_POOL_SIZE and REQUEST_THREADS are cleared together because the pool size is derived from
    // the thread count.
    for (const char* name : {"PORT", "DB_USER", "DB_NAME", "DB_ADDR", "DB_POOL_SIZE", "REQUEST_THREADS",
                             "MAXPLUS_BASE_URL", "PUBLIC_SITE_URL", "QR_CODE_HOST", "UPLOADS_DIR", "SMTP_HOST"})
        unsetenv(name);
    // An empty DB_USER must still give the default, as the checks below show.
    setenv("DB_USER", "", 1);
    Settings s = Settings::fromEnvironment();
    EXPECT_EQ(s.port, "8080");
    EXPECT_EQ(s.database.user, "root");
    EXPECT_EQ(s.database.name, "pawlert");
    EXPECT_EQ(s.database.address, "127.0.0.1:3306");
    // 32 comes from the REQUEST_THREADS default, since DB_POOL_SIZE is unset.
    EXPECT_EQ(s.database.poolSize, 32);
    EXPECT_EQ(s.maxplusBaseUrl, "https://api.maxplus.ai");
    EXPECT_EQ(s.publicSiteUrl, "https://pawlert.app");
    EXPECT_EQ(s.qrCodeHost, "pawlert.app");
    EXPECT_EQ(s.uploadsDir, "uploads");

    setenv("REQUEST_THREADS", "5", 1);
    // With only REQUEST_THREADS=5 set, the pool follows it to 5.
    EXPECT_EQ(Settings::fromEnvironment().database.poolSize, 5);
    setenv("DB_POOL_SIZE", "3", 1);
    // An explicit DB_POOL_SIZE=3 overrides the derived 5.
    EXPECT_EQ(Settings::fromEnvironment().database.poolSize, 3);

    // s was built before SMTP_HOST was set, so only a fresh read of the environment can give the
    // new host checked next.
    EXPECT_EQ(s.mail().host, "");
    setenv("SMTP_HOST", "mail.example", 1);
    EXPECT_EQ(s.mail().host, "mail.example");
    for (const char* name : {"DB_USER", "DB_POOL_SIZE", "REQUEST_THREADS", "SMTP_HOST"}) unsetenv(name);
}

// parseInt returns an error text that is empty on success, and writes the parsed value through its
// reference argument.
TEST(ParseInt, AcceptsOnlySignAndDigits) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    };
    // The int64 bounds parse exactly, while one past the maximum fails, so overflow is reported
    // instead of wrapping; spaces on either side, a decimal point and a lone sign also fail.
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
        // Success is signalled by an empty error string; the error text is printed so a failure
        // shows its reason.
        EXPECT_EQ(err.empty(), c.ok) << c.text << ": " << err;
        // v is compared only on success, because its content after a failure is not specified by
        // these cases.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}
