// crash_tests.cpp - the crash line and the quarantine, on the real executable.
//
// Each case runs a copy of the server (-d) with the crasher plugin told
// where to crash, and looks at what the server wrote, how it ended, and what
// the next start makes of it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/server_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr char PLUGIN[] = "crasher.so";

struct ServerRun {
    int status;
    int signal;
    std::string err;
};

// One foreground run of the copy with the crasher told to crash at mode
// (or nowhere, ""). A run that does not crash is stopped by closing its
// standard input once it has started.
ServerRun runServer(const ServerCopy &copy, const std::string &mode, std::vector<std::string> args = {"-d"})
{
    LaunchOptions options = foregroundRun(copy);
    options.args = std::move(args);
    options.environment.push_back("ZELK_TEST_CRASH=" + mode);
    Launched server(options);
    for (int i = 0; i < 1000 && server.err().find("Successfully started") == std::string::npos &&
                    server.out().find("press any key") == std::string::npos && processAlive(server.pid());
         ++i)
        usleep(10000);
    server.closeStdin();
    const int status = server.wait(20000);
    return ServerRun{status, server.signal(), server.err()};
}

ServerCopy &withCrasher(ServerCopy &copy)
{
    fs::create_directories(copy.dir() + "/plugins");
    fs::copy_file(CRASHER_PLUGIN_PATH, copy.dir() + "/plugins/" + PLUGIN, fs::copy_options::overwrite_existing);
    return copy;
}

std::string stateFile(const ServerCopy &copy)
{
    return copy.dir() + "/quarantine.state";
}

bool loaded(const ServerRun &run)
{
    return run.err.find("plugin crasher.so ID 0x00C50000 loaded") != std::string::npos;
}

bool quarantined(const ServerRun &run)
{
    return run.err.find("plugin crasher.so quarantined: it crashed the server") != std::string::npos;
}

// The line for each kind of crash, and the process ends by the signal.
TEST(CrashLine, NamesThePluginTheEntryPointAndTheThread)
{
    struct Case {
        const char *mode;
        int signal;
        const char *line;
    } cases[] = {
        {"load", SIGSEGV, "crash: SIGSEGV in plugin crasher.so (Load, main thread), address 0x0"},
        {"open", SIGSEGV, "crash: SIGSEGV in plugin crasher.so (Open, main thread), address 0x0"},
        {"write", SIGSEGV, "crash: SIGSEGV in plugin crasher.so (Write, delivery thread), address 0x0"},
        {"ioctl", SIGSEGV, "crash: SIGSEGV in plugin crasher.so (IOCTL, delivery thread), address 0x0"},
        {"read", SIGSEGV, "crash: SIGSEGV in plugin crasher.so (Read, call thread), address 0x0"},
        {"thread", SIGSEGV, "crash: SIGSEGV in plugin crasher.so (entry point unknown, a thread of its own), address 0x0"},
        {"overflow", SIGSEGV, "crash: SIGSEGV in plugin crasher.so (Write, delivery thread), address 0x"},
        {"abort", SIGABRT, "crash: SIGABRT in plugin crasher.so (Write, delivery thread)\n"},
        {"server", SIGSEGV, "crash: SIGSEGV in the server (during Open of plugin crasher.so, main thread), address 0x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        ServerCopy copy;
        const ServerRun run = runServer(withCrasher(copy), c.mode);
        EXPECT_EQ(run.signal, c.signal) << run.err;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    }
}

// A crash outside any plugin call, and the signal still ends the process.
TEST(CrashLine, ACrashOutsideEveryPluginIsTheServers)
{
    ServerCopy copy;
    LaunchOptions options = foregroundRun(copy);
    Launched server(options);
    for (int i = 0; i < 1000 && server.out().find("press any key") == std::string::npos; ++i)
        usleep(10000);
    kill(server.pid(), SIGBUS);
    server.wait(20000);
    EXPECT_EQ(server.signal(), SIGBUS);
    EXPECT_NE(server.err().find("crash: SIGBUS in the server (main thread), sent by process " +
                                std::to_string(getpid()) + "\n"),
              std::string::npos)
        << server.err();
}

// Under systemd, standard error is the journal: the line is critical.
TEST(CrashLine, CarriesTheCriticalPriorityWhenStandardErrorIsTheJournal)
{
    ServerCopy copy;
    withCrasher(copy);
    // The journal's stream, as systemd names it: standard error's device
    // and inode. The child's standard error is the test's capture pipe.
    LaunchOptions options = foregroundRun(copy);
    options.environment.push_back("ZELK_TEST_CRASH=write");
    const std::string script = "s=$(stat -L -c '%d:%i' /proc/self/fd/2); JOURNAL_STREAM=$s exec \"$@\"";
    options.args = {"-c", script, "sh", copy.exe(), "-f"};
    options.program = "/bin/sh";
    options.argv0 = "sh";
    Launched server(options);
    server.wait(20000);
    EXPECT_EQ(server.signal(), SIGSEGV);
    EXPECT_NE(server.err().find("<2>crash: SIGSEGV in plugin crasher.so (Write"), std::string::npos) << server.err();
}

// A plugin that died in Load or Open stays out at the next start, with a line
// that says when and where and how to retry; the server runs without it.
TEST(Quarantine, APluginThatDiedInLoadOrOpenIsNotLoadedAgain)
{
    for (const char *mode : {"load", "open"}) {
        SCOPED_TRACE(mode);
        ServerCopy copy;
        EXPECT_EQ(runServer(withCrasher(copy), mode).signal, SIGSEGV);
        const ServerRun next = runServer(copy, mode);
        EXPECT_EQ(next.status, 0) << next.err;
        const std::string entry = std::string(" in ") + (mode[0] == 'l' ? "Load" : "Open") + " (SIGSEGV) at 20";
        EXPECT_TRUE(quarantined(next)) << next.err;
        EXPECT_NE(next.err.find(entry), std::string::npos) << next.err;
        EXPECT_NE(next.err.find("To try it again: zelkserver --clear-quarantine crasher.so"), std::string::npos);
        EXPECT_EQ(next.err.find("loading plugin crasher.so"), std::string::npos) << "no call into it";
        // Still out at the start after, and the statistics say so.
        LaunchOptions options = foregroundRun(copy);
        Launched server(options);
        for (int i = 0; i < 1000 && server.out().find("press any key") == std::string::npos; ++i)
            usleep(10000);
        kill(server.pid(), SIGUSR1);
        const std::string listed = "statistics: plugin crasher.so quarantined, not loaded: it crashed the server in ";
        for (int i = 0; i < 1000 && server.err().find(listed) == std::string::npos; ++i)
            usleep(10000);
        server.closeStdin();
        EXPECT_EQ(server.wait(), 0);
        EXPECT_NE(server.err().find("plugin crasher.so quarantined: it crashed"), std::string::npos) << server.err();
        EXPECT_NE(server.err().find(listed), std::string::npos) << server.err();
    }
}

// One run-time crash is no reason; the third within 10 minutes is.
TEST(Quarantine, RunTimeCrashesCountThreeWithinTenMinutes)
{
    ServerCopy copy;
    withCrasher(copy);
    for (int crash = 1; crash <= 3; ++crash) {
        SCOPED_TRACE(crash);
        const ServerRun run = runServer(copy, "write");
        EXPECT_TRUE(loaded(run)) << run.err;
        EXPECT_EQ(run.signal, SIGSEGV) << run.err;
    }
    const ServerRun next = runServer(copy, "write");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("it crashed the server 3 times within 10 minutes, last in Write (SIGSEGV) at "),
              std::string::npos)
        << next.err;

    // Crashes older than the window count no more.
    ServerCopy old;
    withCrasher(old);
    const std::string plugin = old.dir() + "/plugins/crasher.so";
    const long now = long(time(nullptr));
    std::ofstream(stateFile(old)) << quarantineRecord("crash " + std::to_string(now - 1200) + " SIGSEGV Write 1", plugin)
                                  << quarantineRecord("crash " + std::to_string(now - 700) + " SIGSEGV Write 1", plugin);
    EXPECT_TRUE(loaded(runServer(old, "write")));
    EXPECT_TRUE(loaded(runServer(old, "")));
}

// A rebuilt plugin (another size or modification time) gets a fresh try, and
// --clear-quarantine retries one on purpose.
TEST(Quarantine, AChangedFileOrAClearLoadsItAgain)
{
    ServerCopy copy;
    runServer(withCrasher(copy), "open");
    ASSERT_TRUE(quarantined(runServer(copy, "")));
    const fs::path plugin = copy.dir() + "/plugins/crasher.so";
    fs::last_write_time(plugin, fs::last_write_time(plugin) + std::chrono::seconds(5));
    const ServerRun changed = runServer(copy, "");
    EXPECT_TRUE(loaded(changed)) << changed.err;
    EXPECT_NE(changed.err.find("plugin crasher.so has changed since it was quarantined"), std::string::npos);

    struct Clear {
        std::vector<std::string> args;
        const char *said;
    } clears[] = {
        {{"--clear-quarantine", "crasher.so"}, "crasher.so is no longer quarantined"},
        {{"--clear-quarantine"}, "1 plugin no longer quarantined"},
    };
    for (const Clear &clear : clears) {
        SCOPED_TRACE(clear.said);
        runServer(copy, "open");
        ASSERT_TRUE(quarantined(runServer(copy, "")));
        LaunchOptions options = foregroundRun(copy);
        options.args = clear.args;
        Launched tool(options);
        EXPECT_EQ(tool.wait(), 0) << tool.err();
        EXPECT_NE(tool.out().find(clear.said), std::string::npos) << tool.out() << tool.err();
        EXPECT_TRUE(loaded(runServer(copy, "")));
    }
}

// A state file the server cannot use: a clear line, the server starts, and
// nothing is quarantined by mistake.
TEST(Quarantine, AnUnusableStateFileQuarantinesNothing)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *line;
    } cases[] = {
        {"corrupt",
         [](const std::string &path) {
             std::ofstream(path) << "quarantined 1 SIGSEGV Open 1 x y crasher.so\n\x01\x02garbage\n";
         },
         "quarantine state file quarantine.state: 2 line(s) not understood"},
        {"directory", [](const std::string &path) { fs::create_directory(path); },
         "quarantine state file quarantine.state is not a regular file"},
        {"link loop", [](const std::string &path) { fs::create_symlink(path, path); },
         "quarantine state file quarantine.state is a link that leads nowhere"},
        {"unreadable",
         [](const std::string &path) {
             std::ofstream(path) << "# nothing\n";
             chmod(path.c_str(), 0);
         },
         "quarantine state file quarantine.state cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "unreadable" && geteuid() == 0)
            continue; // root reads it all the same
        ServerCopy copy;
        withCrasher(copy);
        c.make(stateFile(copy));
        const ServerRun run = runServer(copy, "");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_TRUE(loaded(run)) << run.err;
        chmod(stateFile(copy).c_str(), 0600);
    }
}

} // namespace
