// The command line: help and version, and arguments the program does not know, which end it
// with status 2 instead of starting the service. Needs no database.
#include <cstdlib>
#include <regex>

#include "harness.hpp"

namespace apitest {
namespace {

CommandResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PAWLERT_SERVER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    // A database address that answers nothing: an argument that started the service would
    // end with the database failure's status 1, not 2, and within the time-out.
    return runCommand(argv, {{"PATH", path ? path : "/usr/bin:/bin"}, {"DB_ADDR", "127.0.0.1:1"}}, "",
                      std::chrono::seconds(20));
}

TEST(CommandLineTest, HelpNamesTheCommandsAndOptions) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        CommandResult r = run({flag});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("usage: pawlert-server")) << r.out;
        for (const char* word : {"create-admin", "routes", "--help", "--version", "README.md"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLineTest, VersionIsTheBuildsVersion) {
    CommandResult r = run({"--version"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // "pawlert-server 1.2.3", with " (commit <hex>)" when built from a git checkout.
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("pawlert-server [0-9]+\\.[0-9]+\\.[0-9]+( \\(commit [0-9a-f]+\\))?\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(CommandLineTest, UnknownArgumentsAreErrorsNotAStart) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"-x"}, "unknown option '-x'"},
        {{"serve"}, "unknown command 'serve'"},
        {{"--port", "9000"}, "unknown option '--port'"},
        {{"routes", "--all"}, "routes takes no arguments, got '--all'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CommandResult r = run(c.args);
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "pawlert-server: " + c.message + "\nTry 'pawlert-server --help'.\n");
    }
}

// The known commands still run: routes lists the table (and needs no database).
TEST(CommandLineTest, RoutesListsTheRouteTable) {
    CommandResult r = run({"routes"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(containsLine(r.out, "/api/login POST")) << r.out;
    EXPECT_TRUE(containsLine(r.out, "/uploads/* ANY")) << r.out;
}

}  // namespace
}  // namespace apitest
