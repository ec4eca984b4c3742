// test_app.cpp - the real executable in the foreground: texts, command line
// and the working directory it chooses.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/server_process.h"
#include "support/test_support.h"

namespace {

// Starts the server executable from a copied directory and checks what a user sees: output, exit
// status and working directory. Each test shapes its LaunchOptions through inCopy and launches;
// two judge the finished process after wait(), while the directory test looks at one still waiting
// for input. This text is compared whole, so its blank lines count.
const char FOREGROUND_TEXTS[] =
    "starting the core...\n"
    "\npress any key to stop the core\n\n"
    "\nstopping the core...\n\n";

LaunchOptions inCopy(const ServerCopy &copy, std::vector<std::string> args)
{
    LaunchOptions options;
    options.argv0 = copy.exe();
    options.program = copy.exe();
    options.args = std::move(args);
    options.cwd = copy.dir();
    return options;
}

TEST(ForegroundRun, DebugSwitchWithInputAtEndRunsAndStops)
{
    for (const char *option : {"-d", "--debug"}) {
        SCOPED_TRACE(option);
        ServerCopy copy;
        Launched server(inCopy(copy, {option}));
        EXPECT_EQ(server.wait(), 0) << server.err();
        EXPECT_EQ(server.out(), FOREGROUND_TEXTS);
    }
}

TEST(ForegroundRun, HelpAndBadOptionsExit255WithoutStarting)
{
    for (const char *option : {"--help", "-h", "--bogus", "-x"}) {
        SCOPED_TRACE(option);
        ServerCopy copy;
        Launched server(inCopy(copy, {option}));
        // An exit status keeps only the low eight bits, so an exit code of -1 also shows up as
        // 255.
        EXPECT_EQ(server.wait(), 255);
        EXPECT_EQ(server.out().find("starting the core"), std::string::npos);
        // The usage text may arrive on either stream, so both are searched together.
        EXPECT_NE((server.out() + server.err()).find("do not daemonize"), std::string::npos)
            << "usage text expected";
    }
}

// The process runs in the directory of its executable however it was named;
// observed while it waits for its key.
TEST(ForegroundRun, WorkingDirectoryIsTheExecutablesDirectory)
{
    ServerCopy copy;
    // Starting in the parent lets the relative case resolve, and it differs from the expected
    // directory, so a process that never switched would fail the check.
    const std::string elsewhere = std::filesystem::path(copy.dir()).parent_path();
    const std::string dirName = std::filesystem::path(copy.dir()).filename();
    struct Case {
        const char *name;
        std::string argv0;
        std::string path;
    } cases[] = {
        {"bare name through PATH", "zelkserver", "/nonexistent:" + copy.dir() + ":/usr/bin"},
        {"bare name that no PATH directory holds", "zelkserver", "/nonexistent:/usr/bin:/bin"},
        {"relative path with a directory", dirName + "/zelkserver", "/usr/bin:/bin"},
        {"absolute path", copy.exe(), "/usr/bin:/bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LaunchOptions options = inCopy(copy, {"-d"});
        // Only the name given as argv[0] varies; program stays copy.exe() from inCopy.
        options.argv0 = c.argv0;
        options.path = c.path;
        options.cwd = elsewhere;
        options.home = copy.dir();
        options.stdinPipe = true;
        Launched server(options);
        // The prompt has to appear before the cwd link is read, and stdin stays open until
        // afterwards, because the link can't be read once the process has ended.
        ASSERT_TRUE(waitUntil(
            [&] { return server.out().find("press any key") != std::string::npos; }))
            << server.err();
        EXPECT_EQ(readLink("/proc/" + std::to_string(server.pid()) + "/cwd"), copy.dir());
        server.closeStdin();
        EXPECT_EQ(server.wait(), 0);
    }
}

} // namespace
