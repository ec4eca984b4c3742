// app_diagnostics.cpp - the real executable in the foreground: a plugin's
// zelkserver_log line on standard error, the statistics on SIGUSR1, its
// debug lines with --verbose only, and the last line before a plugin takes
// the process down.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server_process.h"
#include "support/test_support.h"

namespace {

// Asks for the statistics until the block shows text (each SIGUSR1 logs one).
bool statisticsShow(Launched &server, const std::string &text)
{
    return waitUntil([&] {
        if (server.err().find(text) != std::string::npos)
            return true;
        kill(server.pid(), SIGUSR1);
        return false;
    }, 10000);
}

TEST(ForegroundDiagnostics, PluginLogLineAndStatisticsOnSigusr1)
{
    ServerCopy copy;
    std::filesystem::create_directory(copy.dir() + "/plugins");
    std::filesystem::copy_file(LOG_PLUGIN_PATH, copy.dir() + "/plugins/log_plugin.so");
    Launched server(foregroundRun(copy));
    ASSERT_TRUE(waitUntil([&] { return server.out().find("press any key") != std::string::npos; }))
        << server.err();

    // Loaded from the executable's export, named by the plugin's file name;
    // the '%' of the text is kept.
    EXPECT_TRUE(waitUntil([&] {
        return server.err().find("log_plugin.so: log plugin says hello at 100%\n") != std::string::npos;
    })) << server.err();

    // The plugin posted 7 messages to itself at Open.
    EXPECT_TRUE(statisticsShow(server, "statistics: plugin log_plugin.so ID 0x00550000: Write 7, "))
        << server.err();
    EXPECT_NE(server.err().find("statistics: uptime "), std::string::npos);
    EXPECT_NE(server.err().find("statistics: posted 0 releases, "), std::string::npos) << server.err();
    EXPECT_TRUE(processAlive(server.pid())) << "SIGUSR1 no longer ends the process";

    server.closeStdin();
    EXPECT_EQ(server.wait(), 0) << server.err();
    EXPECT_NE(server.out().find("stopping the core"), std::string::npos);
}

// A plugin's ZELK_LOG_DEBUG line is written with --verbose (before or after
// the run's switch) and only then; a release build of the framework once
// dropped it whatever the switch said.
TEST(ForegroundDiagnostics, PluginDebugLinesOnlyWithVerbose)
{
    const std::string debugLine = "log_plugin.so: log plugin debug line\n";
    struct Case {
        std::vector<std::string> args;
        bool written;
    } cases[] = {
        {{"-d", "--verbose"}, true}, {{"--verbose", "-d"}, true}, {{"-f", "--verbose"}, true},
        {{"-d"}, false},             {{"-f"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ServerCopy copy;
        std::filesystem::create_directory(copy.dir() + "/plugins");
        std::filesystem::copy_file(LOG_PLUGIN_PATH, copy.dir() + "/plugins/log_plugin.so");
        LaunchOptions options = foregroundRun(copy);
        options.args = c.args;
        Launched server(options);
        // The warning logged right before the debug line shows Load ran.
        ASSERT_TRUE(waitUntil([&] { return server.err().find("log plugin says hello") != std::string::npos; }))
            << server.err();
        // A clean stop (end of input for -d, SIGTERM for -f) writes out all.
        server.closeStdin();
        if (std::find(c.args.begin(), c.args.end(), "-f") != c.args.end())
            kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.err();
        EXPECT_EQ(server.err().find(debugLine) != std::string::npos, c.written) << server.err();
    }
}

// The last line written before a plugin crashes the process in its Load or
// its Open names that plugin's file.
TEST(ForegroundDiagnostics, LastLineBeforeACrashInLoadOrOpenNamesThePlugin)
{
    struct Case {
        const char *plugin;
        const char *lastLine;
    } cases[] = {
        {CRASH_IN_LOAD_PLUGIN_PATH, "loading plugin crash.so"},
        {CRASH_IN_OPEN_PLUGIN_PATH, "opening plugin crash.so ID 0x00C40000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lastLine);
        ServerCopy copy;
        std::filesystem::create_directory(copy.dir() + "/plugins");
        std::filesystem::copy_file(c.plugin, copy.dir() + "/plugins/crash.so");
        Launched server(foregroundRun(copy));
        EXPECT_EQ(server.wait(), -1) << "ended by its signal";
        std::string text = server.err();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        const std::string lastLine = text.substr(text.rfind('\n') + 1);
        EXPECT_NE(lastLine.find(c.lastLine), std::string::npos) << server.err();
    }
}

} // namespace
