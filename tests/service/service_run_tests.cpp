// service_run_tests.cpp - the real executable in its service run (-f): what a
// service manager is told over NOTIFY_SOCKET (readiness, status, watchdog
// pings, stop), the signals it answers, and the options that place it.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <regex>

#include "app/server_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The datagram socket a service manager would hand the server: every
// notification it sends is kept, in order.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &dir) : socketPath(dir + "/notify.sock")
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return bound; }
    std::string environment() const { return "NOTIFY_SOCKET=" + socketPath; }

    // Reads what has arrived; returns every notification so far.
    const std::vector<std::string> &received()
    {
        char buffer[4096];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            messages.emplace_back(buffer, static_cast<size_t>(got));
        return messages;
    }
    // How many notifications from index first on contain text.
    size_t countFrom(size_t first, const std::string &text)
    {
        size_t count = 0;
        const std::vector<std::string> &all = received();
        for (size_t index = first; index < all.size(); ++index)
            count += all[index].find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    bool arrives(const std::string &text, size_t from = 0, int timeoutMs = 10000)
    {
        return waitUntil([&] { return countFrom(from, text) > 0; }, timeoutMs);
    }

private:
    std::string socketPath;
    int fd = -1;
    bool bound = false;
    std::vector<std::string> messages;
};

// A service run of the copy with the given options, standard input at its end.
LaunchOptions serviceRun(const ServerCopy &copy, std::vector<std::string> args = {})
{
    LaunchOptions options;
    options.argv0 = options.program = copy.exe();
    options.args = {"-f"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = copy.dir();
    return options;
}

void addPlugin(const std::string &pluginsDir, const char *source, const std::string &name)
{
    fs::create_directories(pluginsDir);
    fs::copy_file(source, pluginsDir + "/" + name);
}

bool logShows(Launched &server, const std::string &text, int timeoutMs = 10000)
{
    return waitUntil([&] { return server.err().find(text) != std::string::npos; }, timeoutMs);
}

std::string cwdOf(pid_t pid)
{
    return readLink("/proc/" + std::to_string(pid) + "/cwd");
}

// Ready once Start has loaded and opened the plugins, then a status line;
// at the stop signal, stopping; exit 0. Each
// stop signal ends it; SIGHUP and SIGUSR1 are answered as in the daemon, and
// the end of standard input is not a stop.
TEST(ServiceRun, TellsTheServiceManagerItsLifeAndEachStopSignalEndsIt)
{
    for (int stopSignal : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(stopSignal);
        ServerCopy copy;
        addPlugin(copy.dir() + "/plugins", LOG_PLUGIN_PATH, "log_plugin.so");
        NotifySocket notify(copy.dir());
        ASSERT_TRUE(notify.ok());
        LaunchOptions options = serviceRun(copy);
        options.environment = {notify.environment()};
        options.stdinPipe = true;
        Launched server(options);

        ASSERT_TRUE(notify.arrives("READY=1")) << server.err();
        EXPECT_NE(server.err().find("log_plugin.so: log plugin says hello at 100%"), std::string::npos)
            << "ready only after the plugins were loaded and opened: " << server.err();
        EXPECT_TRUE(notify.arrives("STATUS=1 plugin running, not throttling")) << server.err();
        server.closeStdin();
        kill(server.pid(), SIGHUP);
        EXPECT_TRUE(notify.arrives("RELOADING=1")) << server.err();
        EXPECT_TRUE(notify.arrives("READY=1\nSTATUS=reloaded: no plugin reported a change")) << server.err();
        EXPECT_TRUE(logShows(server, "Received signal 1, reloading")) << server.err();
        EXPECT_TRUE(waitUntil([&] {
            kill(server.pid(), SIGUSR1);
            return server.err().find("statistics: plugin log_plugin.so ID 0x00550000: Write 7, ") !=
                   std::string::npos;
        }, 10000)) << server.err();
        EXPECT_TRUE(processAlive(server.pid())) << "ran on past the end of its input";

        const size_t beforeStop = notify.received().size();
        kill(server.pid(), stopSignal);
        EXPECT_EQ(server.wait(), 0) << server.err();
        EXPECT_EQ(notify.countFrom(beforeStop, "STOPPING=1"), 1u);
        EXPECT_NE(server.err().find("Received signal " + std::to_string(stopSignal) + ", Exiting..."),
                  std::string::npos)
            << server.err();
        EXPECT_NE(server.err().find("Done"), std::string::npos) << server.err();
        EXPECT_EQ(server.out(), "") << "the service run writes no console texts";
    }
}

// A service run with the blocking writer, told through a notify socket; the
// test holds up delivery inside its Write and releases it.
class HeldUpWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(notify.ok()); }
    // Starts the run (the blocking writer under pluginName) with these more
    // environment entries; true once ready.
    bool start(std::vector<std::string> environment = {}, const std::string &pluginName = "blocking_writer.so")
    {
        addPlugin(copy.dir() + "/plugins", BLOCKING_WRITER_PLUGIN_PATH, pluginName);
        LaunchOptions options = serviceRun(copy);
        options.environment = std::move(environment);
        options.environment.push_back(notify.environment());
        server = std::make_unique<Launched>(options);
        return notify.arrives("READY=1");
    }
    // True once the delivery thread is inside the Write.
    bool holdUpDelivery()
    {
        std::ofstream(copy.dir() + "/block").put('\n');
        return waitUntil([&] { return fs::exists(copy.dir() + "/inside"); }, 10000);
    }
    void release() { std::ofstream(copy.dir() + "/release").put('\n'); }
    std::string err() { return server ? server->err() : std::string(); }

    ServerCopy copy;
    NotifySocket notify{copy.dir()};
    std::unique_ptr<Launched> server;
};

// Pings every WATCHDOG_USEC/2 while the bus is alive; none while the
// delivery thread is held inside a Write past half the interval (the status
// says where); pings again once it returns.
TEST_F(HeldUpWrite, WatchdogPingsStopWhileAWriteHoldsUpTheBus)
{
    ASSERT_TRUE(start({"WATCHDOG_USEC=1000000"})) << err();
    EXPECT_TRUE(waitUntil([&] { return notify.countFrom(0, "WATCHDOG=1") >= 2; })) << err();

    ASSERT_TRUE(holdUpDelivery()) << err();
    const size_t inside = notify.received().size();
    // The hang watchdog's first warning comes 5 s into the call. Pings may
    // come in the call's first half interval (0.5 s: two at most), none after.
    ASSERT_TRUE(logShows(*server, "plugin blocking_writer.so ID 0x00B10000 inside Write for 5 s", 20000))
        << err();
    EXPECT_LE(notify.countFrom(inside, "WATCHDOG=1"), 2u) << "pinged while the bus was held up";
    EXPECT_TRUE(notify.arrives("delivery held up inside Write of plugin blocking_writer.so", inside)) << err();

    const size_t released = notify.received().size();
    release();
    EXPECT_TRUE(notify.arrives("WATCHDOG=1", released)) << "pings resume once the call returned";
    EXPECT_TRUE(notify.arrives("STATUS=1 plugin running, not throttling", released));
    kill(server->pid(), SIGTERM);
    EXPECT_EQ(server->wait(), 0) << err();
}

// READY=1 only once Start has returned: while a plugin's Open is held the
// service manager has heard nothing (a READY sent ahead of Start once
// passed, as only what came after it was checked).
TEST(ServiceRun, ReadyOnlyAfterEveryOpenReturned)
{
    ServerCopy copy;
    addPlugin(copy.dir() + "/plugins", FIXTURE_PLUGIN_PATH, "gated.so");
    std::ofstream(copy.dir() + "/plugins/gated.so.cfg") << "id 0x100\nopenGate 1\n";
    NotifySocket notify(copy.dir());
    ASSERT_TRUE(notify.ok());
    LaunchOptions options = serviceRun(copy);
    options.environment = {notify.environment()};
    Launched server(options);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(copy.dir() + "/open.inside"); }, 10000)) << server.err();
    EXPECT_EQ(notify.countFrom(0, "READY=1"), 0u) << "ready while a plugin's Open was still running";
    std::ofstream(copy.dir() + "/open.gate").put('\n');
    EXPECT_TRUE(notify.arrives("READY=1")) << server.err();
    EXPECT_TRUE(logShows(server, "Successfully started")) << server.err();
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
}

// A file name is text from outside: its control bytes are escaped in the
// status line, so a name holding "\nWATCHDOG=1\n" never sends a ping while
// the pings are withheld (it once did, exactly then).
TEST_F(HeldUpWrite, ControlBytesInAPluginNameNeverReachTheServiceManager)
{
    ASSERT_TRUE(start({"WATCHDOG_USEC=1000000"}, "bw\nWATCHDOG=1\nX=.so")) << err();
    ASSERT_TRUE(holdUpDelivery()) << err();
    EXPECT_TRUE(notify.arrives("delivery held up inside Write of plugin bw\\nWATCHDOG=1\\nX=.so ID 0x00B10000"))
        << err();
    for (const std::string &message : notify.received())
        EXPECT_EQ(message.find("\nWATCHDOG=1"), std::string::npos) << message;
    release();
    kill(server->pid(), SIGTERM);
    EXPECT_EQ(server->wait(), 0) << err();
}

// WATCHDOG_USEC of 1 or 2 once rounded to no watchdog at all: an interval
// below the cycle is pinged at every cycle.
TEST_F(HeldUpWrite, AnIntervalBelowTheCycleIsPingedEveryCycle)
{
    for (const char *interval : {"WATCHDOG_USEC=1", "WATCHDOG_USEC=2"}) {
        SCOPED_TRACE(interval);
        const size_t before = notify.received().size();
        ASSERT_TRUE(start({interval})) << err();
        EXPECT_TRUE(waitUntil([&] { return notify.countFrom(before, "WATCHDOG=1") >= 3; })) << err();
        kill(server->pid(), SIGTERM);
        EXPECT_EQ(server->wait(), 0) << err();
        server.reset();
        fs::remove(copy.dir() + "/plugins/blocking_writer.so");
    }
}

// A service manager that stops reading its socket once hung the scheduler
// thread and, at the stop, the main thread inside the send: the server never
// ended. Notifications are sent without waiting, dropped while the socket
// is full (said once, counted at the stop); a NOTIFY_SOCKET nobody can use
// is named in a warning.
TEST(ServiceRun, ANotifySocketNobodyReadsNeverHoldsTheServerUp)
{
    ServerCopy copy;
    NotifySocket unread(copy.dir()); // never read until the end
    ASSERT_TRUE(unread.ok());
    LaunchOptions options = serviceRun(copy);
    // A ping every cycle fills the socket's queue within a second or two.
    options.environment = {unread.environment(), "WATCHDOG_USEC=1"};
    Launched server(options);
    EXPECT_TRUE(logShows(server, "the service manager does not read its notify socket: notifications are "
                                 "dropped while it is full", 30000))
        << server.err();
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
    EXPECT_NE(server.err().find(" notifications to the service manager dropped: its socket was full"),
              std::string::npos)
        << server.err();
    ASSERT_FALSE(unread.received().empty());
    EXPECT_EQ(unread.received().front(), "READY=1");

    for (const std::string &socket : {copy.dir() + "/nobody.sock", std::string("relative.sock")}) {
        SCOPED_TRACE(socket);
        LaunchOptions unusable = serviceRun(copy);
        unusable.environment = {"NOTIFY_SOCKET=" + socket};
        Launched run(unusable);
        ASSERT_TRUE(logShows(run, "Successfully started")) << run.err();
        EXPECT_TRUE(logShows(run, "NOTIFY_SOCKET " + socket + " cannot be used (error ")) << run.err();
        kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.err();
    }
}

// A stop held up by a Write asks for more time as it begins, not while it
// shows no progress, and says what it waits for (log and status)
// every 5 s; once the Write returns the stop goes on and ends with 0.
TEST_F(HeldUpWrite, AHeldUpStopSaysWhatItWaitsForAndIsNotExtendedWithoutProgress)
{
    ASSERT_TRUE(start()) << err();
    ASSERT_TRUE(holdUpDelivery()) << err();

    const size_t beforeStop = notify.received().size();
    kill(server->pid(), SIGTERM);
    ASSERT_TRUE(notify.arrives("STOPPING=1", beforeStop)) << err();
    ASSERT_TRUE(notify.arrives("EXTEND_TIMEOUT_USEC=10000000", beforeStop)) << err();
    const std::string waiting =
        "stopping, waiting 5 s for the delivery thread, inside Write of plugin blocking_writer.so";
    ASSERT_TRUE(notify.arrives("STATUS=" + waiting, beforeStop, 20000)) << err();
    // One request as the stop begins, perhaps one more as it moved on from
    // the scheduler to the delivery thread; none in the seconds it stood still.
    EXPECT_LE(notify.countFrom(beforeStop, "EXTEND_TIMEOUT_USEC="), 2u) << "extended a stop that stood still";
    EXPECT_TRUE(logShows(*server, "stop waiting 5 s for the delivery thread, inside Write of plugin "
                                  "blocking_writer.so"))
        << err();

    release();
    EXPECT_EQ(server->wait(), 0) << err();
    EXPECT_NE(err().find("Done"), std::string::npos) << err();
}

// Without NOTIFY_SOCKET the run is the same, silently.
TEST(ServiceRun, RunsWithoutAServiceManager)
{
    ServerCopy copy;
    Launched server(serviceRun(copy));
    ASSERT_TRUE(logShows(server, "Successfully started")) << server.err();
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
}

// --home: the working directory (core.xml, plugins/ inside it); --plugin-dir:
// the plugins from elsewhere, the working directory kept.
TEST(ServiceRun, HomeAndPluginDirectoryOptionsPlaceTheServer)
{
    ServerCopy copy;
    ServerCopy other; // its directory stands for a home or plugin directory
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string pluginsDir; // where the plugin is put
        std::string workingDir; // expected
    } cases[] = {
        {"--home", {"--home", other.dir()}, other.dir() + "/plugins", other.dir()},
        {"--home=", {"--home=" + other.dir()}, other.dir() + "/plugins", other.dir()},
        {"--plugin-dir", {"--plugin-dir", other.dir() + "/elsewhere"}, other.dir() + "/elsewhere", copy.dir()},
        {"both", {"--home", other.dir(), "--plugin-dir", copy.dir() + "/mine"}, copy.dir() + "/mine",
         other.dir()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &dir : {copy.dir(), other.dir()}) {
            fs::remove_all(dir + "/plugins");
            fs::remove(dir + "/core.xml");
        }
        addPlugin(c.pluginsDir, LOG_PLUGIN_PATH, "log_plugin.so");
        Launched server(serviceRun(copy, c.args));
        ASSERT_TRUE(logShows(server, "Successfully started")) << server.err();
        EXPECT_NE(server.err().find("log_plugin.so: log plugin says hello"), std::string::npos)
            << server.err();
        EXPECT_EQ(cwdOf(server.pid()), c.workingDir);
        EXPECT_TRUE(waitUntil([&] { return fs::exists(c.workingDir + "/core.xml"); }));
        kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.err();
        fs::remove_all(c.pluginsDir);
    }
}

// A directory option naming no directory is refused before anything starts.
TEST(ServiceRun, UnusableDirectoryOptionsExitWithFive)
{
    ServerCopy copy;
    std::ofstream(copy.dir() + "/a-file").put('\n');
    struct Case {
        std::vector<std::string> args;
        const char *says;
        const char *cause; // --home: the real cause (once "error 0: Success")
    } cases[] = {
        {{"--home", copy.dir() + "/missing"}, "cannot use ", " as the home directory (error 2: "},
        {{"--home", copy.dir() + "/a-file"}, "cannot use ", " as the home directory (error 20: "},
        {{"--plugin-dir", copy.dir() + "/missing"}, "cannot load plugins from ", ": it is not a directory"},
        {{"--plugin-dir", copy.dir() + "/a-file"}, "cannot load plugins from ", ": it is not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Launched server(serviceRun(copy, c.args));
        EXPECT_EQ(server.wait(), 5) << server.err();
        EXPECT_NE(server.err().find(c.says + c.args[1] + c.cause), std::string::npos) << server.err();
        EXPECT_EQ(server.err().find("Successfully started"), std::string::npos);
    }
    Launched empty(serviceRun(copy, {"--home="}));
    EXPECT_EQ(empty.wait(), 255) << empty.err();
    EXPECT_NE(empty.err().find("--home needs a path"), std::string::npos) << empty.err();
}

// --delivery-spin takes microseconds within its range; anything else is
// refused before anything starts, and a value within it starts the run.
TEST(ServiceRun, DeliverySpinOutOfRangeIsRefused)
{
    ServerCopy copy;
    struct Case {
        const char *value;
        const char *says; // "" for a run that starts
    } cases[] = {
        {"-1", "--delivery-spin takes 0 to 1000000 microseconds, not -1"},
        {"1000001", "--delivery-spin takes 0 to 1000000 microseconds, not 1000001"},
        {"fast", "delivery-spin"},
        {"0", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Launched server(serviceRun(copy, {std::string("--delivery-spin=") + c.value}));
        if (*c.says == '\0') {
            ASSERT_TRUE(logShows(server, "Successfully started")) << server.err();
            kill(server.pid(), SIGTERM);
            EXPECT_EQ(server.wait(), 0) << server.err();
            continue;
        }
        EXPECT_EQ(server.wait(), 255) << server.err();
        EXPECT_NE(server.err().find(c.says), std::string::npos) << server.err();
        EXPECT_EQ(server.err().find("Successfully started"), std::string::npos);
    }
}

// Standard error as the journal: when JOURNAL_STREAM names the stream it
// is, every line starts with its priority and carries no time stamp of its
// own (a plugin's warning through zelkserver_log is a warning); naming another
// stream changes nothing.
TEST(ServiceRun, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal)
{
    ServerCopy copy;
    addPlugin(copy.dir() + "/plugins", LOG_PLUGIN_PATH, "log_plugin.so");
    struct Case {
        const char *name;
        std::string stream; // shell text for JOURNAL_STREAM
        bool journal;
    } cases[] = {
        {"standard error", "$(stat -L -c %d:%i /proc/self/fd/2)", true},
        {"another stream", "$(stat -L -c %d:%i /proc/self/fd/0)", false},
        {"garbage", "12:x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LaunchOptions options;
        options.argv0 = options.program = "/bin/sh";
        options.args = {"-c", "JOURNAL_STREAM=" + c.stream + " exec \"$0\" -f", copy.exe()};
        options.cwd = copy.dir();
        Launched server(options);
        ASSERT_TRUE(logShows(server, "Successfully started")) << server.err();
        kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.err();
        const std::string err = server.err();
        const bool stamped = err.find(":  ") != std::string::npos ||
                             std::regex_search(err, std::regex("(^|\n)[0-9][0-9]:[0-9][0-9]:[0-9][0-9]: "));
        if (c.journal) {
            EXPECT_TRUE(std::regex_match(err, std::regex("(<[3467]>[^\n]*\n)+"))) << err;
            EXPECT_NE(err.find("<6>Successfully started"), std::string::npos) << err;
            EXPECT_NE(err.find("<4>log_plugin.so: log plugin says hello"), std::string::npos) << err;
            // A line another thread logged before one of the main thread's
            // comes before it, also while the main thread is in the stop.
            const std::size_t fromThread = err.find("log plugin's own thread at Close");
            EXPECT_NE(fromThread, std::string::npos) << err;
            EXPECT_LT(fromThread, err.find("log plugin closed")) << err;
            EXPECT_FALSE(stamped) << err;
        } else {
            EXPECT_EQ(err.find("<4>"), std::string::npos) << err;
            EXPECT_TRUE(stamped) << err;
        }
    }
}

// A stop timeout is whole seconds from 1 on; anything else is refused before
// anything starts.
TEST(ServiceRun, StopTimeoutOtherThanWholeSecondsIsRefused)
{
    ServerCopy copy;
    for (const char *value : {"0", "-3", "1.5", "x", "", "86401", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        Launched server(serviceRun(copy, {"--stop-timeout", value}));
        EXPECT_EQ(server.wait(), 255) << server.err();
        EXPECT_NE(server.err().find("--stop-timeout needs whole seconds"), std::string::npos) << server.err();
    }
    Launched accepted(serviceRun(copy, {"--stop-timeout", "3"}));
    ASSERT_TRUE(logShows(accepted, "Successfully started")) << accepted.err();
}

// No pid file unless asked for; --pid-file names one, held while the run
// lasts and removed at its end; a second run on the same file is refused.
TEST(ServiceRun, PidFileOnlyWhenAskedAndHeldWhileRunning)
{
    ServerCopy copy;
    const std::string pidFile = copy.dir() + "/run/zelk.pid";
    fs::create_directory(copy.dir() + "/run");
    {
        Launched plain(serviceRun(copy));
        ASSERT_TRUE(logShows(plain, "Successfully started")) << plain.err();
        EXPECT_TRUE(fs::is_empty(copy.dir() + "/run"));
        kill(plain.pid(), SIGTERM);
        EXPECT_EQ(plain.wait(), 0);
    }
    Launched first(serviceRun(copy, {"--pid-file", pidFile}));
    ASSERT_TRUE(logShows(first, "Successfully started")) << first.err();
    EXPECT_EQ(readFile(pidFile), std::to_string(first.pid()) + "\n");

    Launched second(serviceRun(copy, {"--pid-file=" + pidFile}));
    EXPECT_EQ(second.wait(), 1) << second.err();
    EXPECT_NE(second.err().find("another instance is running (pid " + std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.err().find("Successfully started"), std::string::npos);

    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_FALSE(fs::exists(pidFile));
}

// A stale pid file is named in the log by its pid, or, holding anything
// else, by no more than a short escaped prefix (it may be any file); a pid
// file with a second name (a hard link) is refused, the other file untouched.
TEST(ServiceRun, AStalePidFileIsShownByAShortPrefixAndAHardLinkedOneRefused)
{
    ServerCopy copy;
    const std::string pidFile = copy.dir() + "/zelk.pid";
    struct Case {
        std::string held;
        std::string shown;
    } cases[] = {
        {"4242\n", "it held \"4242\")"},
        {"secret:line\x1b that goes on and on\n", "it held \"secret:line\\x1B tha\"...)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held);
        std::ofstream(pidFile) << c.held;
        Launched run(serviceRun(copy, {"--pid-file", pidFile}));
        ASSERT_TRUE(logShows(run, "Successfully started")) << run.err();
        EXPECT_NE(run.err().find("Stale PID file " + pidFile + " taken over (no instance holds it; " + c.shown),
                  std::string::npos)
            << run.err();
        EXPECT_EQ(run.err().find("goes on"), std::string::npos) << run.err();
        kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.err();
    }

    std::ofstream(copy.dir() + "/secret") << "secret:line\n";
    ASSERT_EQ(link((copy.dir() + "/secret").c_str(), pidFile.c_str()), 0);
    Launched linked(serviceRun(copy, {"--pid-file", pidFile}));
    EXPECT_EQ(linked.wait(), 1) << linked.err();
    EXPECT_NE(linked.err().find("PID file " + pidFile + " refused: the file has another name too (a hard link)"),
              std::string::npos)
        << linked.err();
    EXPECT_EQ(linked.err().find("secret:line"), std::string::npos) << linked.err();
    EXPECT_EQ(readFile(copy.dir() + "/secret"), "secret:line\n");
}

// A program a plugin starts (posix_spawn at Open) inherits standard input,
// output and error and nothing else of the server's (the single-instance
// lock file once leaked), and SIGPIPE at its default (once ignored, so that
// "yes | head -1" said "Broken pipe").
TEST(ServiceRun, ProgramsAPluginStartsInheritNoServerDescriptorAndDefaultSigpipe)
{
    for (const char *run : {"-d", "-f"}) {
        SCOPED_TRACE(run);
        ServerCopy copy;
        addPlugin(copy.dir() + "/plugins", CHILD_PROBE_PLUGIN_PATH, "child_probe.so");
        const std::string report = copy.dir() + "/probe.txt";
        std::ofstream(copy.dir() + "/child_probe.conf")
            << "probe " << FD_PROBE_PATH << "\noutput " << report << "\n";
        LaunchOptions options = serviceRun(copy);
        options.args = {run};
        options.stdinPipe = true;
        Launched server(options);
        ASSERT_TRUE(waitUntil([&] { return readFile(report).find("SIGPIPE") != std::string::npos; }, 10000))
            << server.err();
        EXPECT_EQ(readFile(report), "SIGPIPE default\n") << "inherited beyond 0-2, or SIGPIPE ignored";
        // The debug run stops at the end of its input, the service run on SIGTERM.
        server.closeStdin();
        if (std::string(run) == "-f")
            kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.err();
    }
}

TEST(ServiceRun, VersionPrintsThePackageVersion)
{
    ServerCopy copy;
    Launched server(serviceRun(copy, {"--version"}));
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(server.out(), std::string("zelkserver ") + ZELK_VERSION + "\n");
    EXPECT_EQ(server.err(), "");
}

// Each option is in the usage text; -d and -f together are refused.
TEST(ServiceRun, UsageNamesEveryOptionAndTwoRunsAreRefused)
{
    ServerCopy copy;
    Launched help(serviceRun(copy, {"--help"}));
    EXPECT_EQ(help.wait(), 255);
    const std::string usage = help.out() + help.err();
    for (const char *option : {"-f, --foreground", "--pid-file", "--home", "--plugin-dir", "--version",
                               "-d, --debug", "--verbose", "--delivery-spin"})
        EXPECT_NE(usage.find(option), std::string::npos) << option << " missing from " << usage;

    Launched both(serviceRun(copy, {"-d"}));
    EXPECT_EQ(both.wait(), 255);
    EXPECT_NE(both.err().find("--debug and --foreground are two different runs"), std::string::npos)
        << both.err();
}

} // namespace
