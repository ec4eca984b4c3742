// app_diagnostics.cpp - the real executable in the foreground: a plugin's
// zelkserver_log line on standard error, the statistics on SIGUSR1, its
// debug lines with --verbose only, the last line before a plugin takes the
// process down, and the statistics as a plugin reads them.
#include <algorithm>
#include <csignal>
#include <cstdio>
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

    // Its health statement is logged once with its file name and the reason
    // made one line; the same statement again is no change, and one under an
    // ID no plugin has is dropped.
    EXPECT_TRUE(waitUntil([&] {
        return server.err().find("plugin log_plugin.so health degraded: warming up\n") != std::string::npos;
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
    const std::string log = server.err();
    EXPECT_EQ(log.find("health degraded"), log.rfind("health degraded")) << log;
    EXPECT_EQ(log.find("not its ID"), std::string::npos) << log;
}

// A line feed, CR, ESC or DEL in a plugin's file name or its log text once
// reached the log raw (a forged line, a cleared terminal); they are escaped
// in every line, UTF-8 is left alone.
TEST(ForegroundDiagnostics, ControlBytesInFileNamesAndPluginTextsAreEscapedInEveryLine)
{
    for (const char *run : {"-d", "-f"}) {
        SCOPED_TRACE(run);
        ServerCopy copy;
        std::filesystem::create_directory(copy.dir() + "/plugins");
        std::filesystem::copy_file(LOG_PLUGIN_PATH, copy.dir() + "/plugins/log\nforged\x1b.so");
        LaunchOptions options = foregroundRun(copy);
        options.args = {run};
        Launched server(options);
        const std::string name = "log\\nforged\\x1B.so";
        // The load line comes after the plugin's own lines: wait for both.
        EXPECT_TRUE(waitUntil([&] {
            return server.err().find(name + ": log plugin controls:\\nforged line\\x0D\\x1B[2J\\x7F caf\xc3\xa9\n") !=
                       std::string::npos &&
                   server.err().find("plugin " + name + " ID 0x00550000 loaded") != std::string::npos;
        }, 20000)) << server.err();
        server.closeStdin(); // the end of the -d run
        if (std::string(run) == "-f")
            kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.err();
        for (const char raw : {'\r', '\x1b', '\x7f'})
            EXPECT_EQ(server.err().find(raw), std::string::npos) << int(raw);
        EXPECT_EQ(server.err().find("\nforged"), std::string::npos) << server.err();
    }
}

// While a second copy of a plugin ran its Load (to be refused as a
// duplicate ID), its lines were named by the copy that had the ID: each
// line is named by the library whose code called.
TEST(ForegroundDiagnostics, APluginLineIsNamedByTheLibraryThatLoggedIt)
{
    ServerCopy copy;
    std::filesystem::create_directory(copy.dir() + "/plugins");
    for (const char *name : {"one.so", "two.so"})
        std::filesystem::copy_file(LOG_PLUGIN_PATH, copy.dir() + "/plugins/" + name);
    Launched server(foregroundRun(copy));
    EXPECT_TRUE(waitUntil([&] { return server.err().find("ID 0x00550000 already loaded") != std::string::npos; }))
        << server.err();
    server.closeStdin();
    EXPECT_EQ(server.wait(), 0) << server.err();
    const std::string err = server.err();
    for (const std::string name : {"one.so", "two.so"}) {
        const std::string line = name + ": log plugin says hello at 100%\n";
        const size_t first = err.find(line);
        EXPECT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "twice under one name: " << err;
    }
}

// The numbers statistics_plugin.so logged from its statistics calls.
struct Snapshot {
    unsigned long long posted[4], refused[6], delivered, depth, peak, copied, held, heldBytes, admissions,
        requests, replies, throttling, threshold;
    unsigned rows;
};
struct SnapshotRow {
    char file[64];
    unsigned id, attributed;
    unsigned long long writes, ioctls, reads, keeps, keptBytes, inside, longest, posted[4], refused[6];
    std::string name;
};

// The text after marker up to the end of its line; "" when not there.
std::string lineAfter(const std::string &text, const std::string &marker)
{
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        return std::string();
    const std::size_t start = at + marker.size();
    return text.substr(start, text.find('\n', start) - start);
}

bool parseBus(const std::string &line, Snapshot &s)
{
    return std::sscanf(line.c_str(),
                       "posted %llu %llu %llu %llu refused %llu %llu %llu %llu %llu %llu delivered %llu depth "
                       "%llu peak %llu copied %llu held %llu %llu admissions %llu requests %llu replies %llu "
                       "throttling %llu threshold %llu rows %u",
                       &s.posted[0], &s.posted[1], &s.posted[2], &s.posted[3], &s.refused[0], &s.refused[1],
                       &s.refused[2], &s.refused[3], &s.refused[4], &s.refused[5], &s.delivered, &s.depth,
                       &s.peak, &s.copied, &s.held, &s.heldBytes, &s.admissions, &s.requests, &s.replies,
                       &s.throttling, &s.threshold, &s.rows) == 22;
}

bool parseRow(const std::string &line, SnapshotRow &r)
{
    int nameAt = 0;
    const bool parsed =
        std::sscanf(line.c_str(),
                    "file %63s ID 0x%X attributed %u write %llu ioctl %llu read %llu keeps %llu %llu inside "
                    "%llu longest %llu posted %llu %llu %llu %llu refused %llu %llu %llu %llu %llu %llu name %n",
                    r.file, &r.id, &r.attributed, &r.writes, &r.ioctls, &r.reads, &r.keeps, &r.keptBytes,
                    &r.inside, &r.longest, &r.posted[0], &r.posted[1], &r.posted[2], &r.posted[3],
                    &r.refused[0], &r.refused[1], &r.refused[2], &r.refused[3], &r.refused[4], &r.refused[5],
                    &nameAt) == 20;
    if (parsed)
        r.name = line.substr(std::size_t(nameAt));
    return parsed;
}

std::string format(const char *pattern, auto... values)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A plugin's statistics calls, once its traffic has settled, give the numbers
// the statistics block logs for the same traffic; the plugin's posts are its
// row's, requests and completions the unattributed row's; a caller that knows
// only an older, shorter block gets what fits and nothing past it. The load
// line shows the plugin's description (its tab dropped).
TEST(ForegroundDiagnostics, PluginStatisticsCallsMatchTheStatisticsBlock)
{
    ServerCopy copy;
    std::filesystem::create_directory(copy.dir() + "/plugins");
    std::filesystem::copy_file(STATISTICS_PLUGIN_PATH, copy.dir() + "/plugins/statistics_plugin.so");
    Launched server(foregroundRun(copy));
    ASSERT_TRUE(waitUntil([&] { return server.err().find("snapshot small: ") != std::string::npos; }, 30000))
        << server.err();
    const std::string err = server.err();
    EXPECT_NE(err.find("plugin statistics_plugin.so ID 0x00560000 loaded, exports Load Open Close Read Write; "
                       "Statistics fixture 1.2.3 (MIT): Reads the server's statisticsas a plugin would "
                       "<https://example.invalid/statistics>\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(lineAfter(err, "snapshot small: "), "ok");

    Snapshot bus{};
    ASSERT_TRUE(parseBus(lineAfter(err, "snapshot bus: "), bus)) << err;
    ASSERT_EQ(bus.rows, 1u);
    SnapshotRow own{}, unattributed{};
    ASSERT_TRUE(parseRow(lineAfter(err, "snapshot row 0: "), own)) << err;
    ASSERT_TRUE(parseRow(lineAfter(err, "snapshot row 1: "), unattributed)) << err;

    // The fixture's own traffic: five queued (the first kept), one refused.
    EXPECT_EQ(std::string(own.file), "statistics_plugin.so");
    EXPECT_EQ(own.id, 0x00560000u);
    EXPECT_EQ(own.name, "Statistics fixture");
    EXPECT_EQ(own.writes, 5u);
    EXPECT_EQ(own.reads, 1u);
    EXPECT_EQ(own.keeps, 1u);
    EXPECT_EQ(own.keptBytes, 16u);
    using Counts = std::vector<unsigned long long>;
    EXPECT_EQ(Counts(own.posted, own.posted + 4), (Counts{0, 6, 0, 0})) << "posts by kind";
    EXPECT_EQ(Counts(own.refused, own.refused + 6), (Counts{1, 0, 0, 0, 0, 0})) << "refusals by status";
    // Its request and completion are nobody's; the core's notices too.
    EXPECT_EQ(std::string(unattributed.file), "-");
    EXPECT_EQ(unattributed.attributed, 0u);
    EXPECT_EQ(unattributed.posted[2], 1u);
    EXPECT_EQ(unattributed.posted[3], 1u);
    EXPECT_GE(unattributed.posted[1], 1u) << "the modules report";
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(own.posted[k] + unattributed.posted[k], bus.posted[k]) << "kind " << k;
    EXPECT_EQ(bus.refused[0], 1u);
    EXPECT_GE(bus.copied, 80u) << "the fixture's five payloads, and the core's notices";

    // The block SIGUSR1 logs now, for the same traffic.
    const std::string ownLine = format("statistics: plugin statistics_plugin.so ID 0x00560000: Write %llu, "
                                       "IOCTL %llu, Read %llu, keeps %llu (%llu bytes), inside Write and IOCTL "
                                       "about %llu ms, longest seen %llu ms\n",
                                       own.writes, own.ioctls, own.reads, own.keeps, own.keptBytes, own.inside,
                                       own.longest);
    ASSERT_TRUE(statisticsShow(server, "statistics: plugin statistics_plugin.so")) << server.err();
    ASSERT_TRUE(waitUntil([&] { return server.err().find(ownLine) != std::string::npos; })) << ownLine << server.err();
    const std::vector<std::string> expected = {
        format("statistics: posted %llu releases, %llu sourced, %llu completions, %llu requests; refused 1 "
               "status 1\n",
               bus.posted[0], bus.posted[1], bus.posted[2], bus.posted[3]),
        format("statistics: delivered %llu; queue depth %llu, peak %llu (sampled every 100 ms)\n", bus.delivered,
               bus.depth, bus.peak),
        format("statistics: payload bytes copied %llu; payloads held %llu (%llu bytes)\n", bus.copied, bus.held,
               bus.heldBytes),
        format("statistics: stream admissions open %llu; requests open %llu, replies waiting %llu\n",
               bus.admissions, bus.requests, bus.replies),
        format(", threshold %llu bytes\n", bus.threshold),
    };
    for (const std::string &line : expected)
        EXPECT_NE(server.err().find(line), std::string::npos) << line << server.err();
    EXPECT_EQ(bus.throttling, 0u);

    server.closeStdin();
    EXPECT_EQ(server.wait(), 0) << server.err();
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
