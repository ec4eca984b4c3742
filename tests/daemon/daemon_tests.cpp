// daemon_tests.cpp - the real executable as a daemon: start-up status, pid
// file, stop signals, a second instance and a stale pid file. Every case uses
// the one system pid file, so they never run at the same time.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <libdaemon/dpid.h>

#include "app/server_process.h"
#include "support/loopback.h"
#include "support/test_support.h"

namespace {

std::string pidFilePath()
{
    daemon_pid_file_ident = "zelkserver";
    return daemon_pid_file_proc();
}

pid_t pidInFile()
{
    std::ifstream file(pidFilePath());
    long pid = 0;
    return file >> pid ? static_cast<pid_t>(pid) : 0;
}

bool pidFileExists()
{
    return access(pidFilePath().c_str(), F_OK) == 0;
}

// A pid that belonged to a process which has ended.
pid_t deadPid()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon writes its pid file as root";
        // Other build trees run these cases too: one at a time machine-wide.
        lockFd = open("/tmp/zelkserver-daemon-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(lockFd, 0);
        ASSERT_TRUE(waitUntil([&] { return flock(lockFd, LOCK_EX | LOCK_NB) == 0; }, 90000));
        const pid_t holder = pidInFile();
        ASSERT_FALSE(holder > 0 && processAlive(holder))
            << "a zelkserver daemon (pid " << holder << ") is running on this machine";
        unlink(pidFilePath().c_str());
    }

    void TearDown() override
    {
        for (ServerCopy *copy : {&first, &second})
            for (pid_t pid : copy->running())
                kill(pid, SIGKILL);
        waitUntil([&] { return first.running().empty() && second.running().empty(); });
        if (lockFd >= 0) {
            unlink(pidFilePath().c_str());
            close(lockFd);
        }
    }

    // Starts the daemon from a copy; returns the parent's exit status. What
    // the process writes to syslog goes to syslogRecord(copy).
    int start(ServerCopy &copy, std::string *errors = nullptr, std::vector<std::string> args = {})
    {
        LaunchOptions options;
        options.argv0 = copy.exe();
        options.program = copy.exe();
        options.args = std::move(args);
        options.cwd = "/";
        options.home = copy.dir();
        options.environment = {"LD_PRELOAD=" SYSLOG_RECORDER_PATH,
                               "ZELK_SYSLOG_RECORD=" + syslogRecord(copy),
                               "ZELK_SYSLOG_SOCKET=" + syslogSocket(copy), "ZELK_TEST_CRASH=" + crashAt,
                               // The recorder is loaded ahead of the sanitizer.
                               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        Launched parent(options);
        const int status = parent.wait();
        if (errors != nullptr)
            *errors = parent.err();
        return status;
    }

    // The daemon's pid once it is up, checked against the pid file.
    pid_t runningDaemon(ServerCopy &copy)
    {
        std::vector<pid_t> found;
        waitUntil([&] { return (found = copy.running()).size() == 1; });
        return found.size() == 1 ? found[0] : 0;
    }

    static std::string syslogRecord(const ServerCopy &copy) { return copy.dir() + "/syslog.txt"; }
    // Where the daemon's crash line goes (a syslog socket opened in advance).
    static std::string syslogSocket(const ServerCopy &copy) { return copy.dir() + "/log.socket"; }
    // Where the crasher test plugin crashes, if one is loaded.
    std::string crashAt;

    bool stopped(pid_t pid)
    {
        return waitUntil([&] { return !processAlive(pid) && !pidFileExists(); });
    }

    ServerCopy first;
    ServerCopy second;
    int lockFd = -1;
};

TEST_F(Daemon, StartsWritesItsPidAndEachStopSignalEndsIt)
{
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signal);
        ASSERT_EQ(start(first), 0);
        const pid_t pid = runningDaemon(first);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(pidInFile(), pid);
        EXPECT_EQ(readLink("/proc/" + std::to_string(pid) + "/cwd"), first.dir());
        kill(pid, signal);
        EXPECT_TRUE(stopped(pid)) << "daemon still running or pid file left";
    }
}

TEST_F(Daemon, SecondInstanceIsRefusedAndDoesNotStay)
{
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);

    std::string errors;
    EXPECT_EQ(start(second, &errors), 1);
    EXPECT_NE(errors.find("Daemon returned 1"), std::string::npos) << errors;
    // The console is told who holds the pid file, not only the status.
    EXPECT_NE(errors.find("another instance is running (pid " + std::to_string(pid) + "): it holds the PID file " +
                          pidFilePath()),
              std::string::npos)
        << errors;
    EXPECT_TRUE(waitUntil([&] { return second.running().empty(); }));
    const std::string refusal = readFile(syslogRecord(second));
    EXPECT_NE(refusal.find("\t3\tanother instance is running (pid " + std::to_string(pid) + ")\n"),
              std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("\t3\tCould not create PID file (error 17: "), std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("\t6\tDone\n"), std::string::npos) << refusal;
    EXPECT_TRUE(processAlive(pid));
    EXPECT_EQ(pidInFile(), pid) << "the running instance keeps its pid file";

    kill(pid, SIGTERM);
    EXPECT_TRUE(stopped(pid));
}

TEST_F(Daemon, StalePidFileIsClearedAndStartSucceeds)
{
    // Left by an instance that no longer runs: killed before it wrote its
    // pid (empty), a dead pid, garbage, or a pid the system has since given
    // to an unrelated live process (this test's own).
    for (const std::string &stale : {std::to_string(deadPid()) + "\n", std::string("garbage\n"),
                                     std::string(), std::to_string(getpid()) + "\n"}) {
        SCOPED_TRACE(stale);
        std::ofstream(pidFilePath()) << stale;
        ASSERT_EQ(start(first), 0);
        const pid_t pid = runningDaemon(first);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(pidInFile(), pid);
        kill(pid, SIGTERM);
        EXPECT_TRUE(stopped(pid));
    }
}

// What a daemon writes to syslog over its life, from its line about the
// stale pid file it took over on.
TEST_F(Daemon, LogsItsLifeToSyslogUnderItsIdentity)
{
    std::ofstream(pidFilePath()) << deadPid() << "\n";
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    ASSERT_TRUE(stopped(pid));

    // identity, options LOG_PID|LOG_CONS, facility LOG_DAEMON, LOG_INFO
    const std::string ours = "zelkserver\t3\t24\t6\t";
    const std::string record = readFile(syslogRecord(first));
    EXPECT_NE(record.find("zelkserver\t3\t24\t4\tStale PID file " + pidFilePath() +
                          " taken over (no instance holds it; it held \""),
              std::string::npos)
        << record;
    const size_t started = record.find(ours + "Successfully started\n");
    const size_t received = record.find(ours + "Received signal 15, Exiting...\n");
    const size_t done = record.find(ours + "Done\n");
    ASSERT_NE(started, std::string::npos) << record;
    ASSERT_NE(received, std::string::npos) << record;
    ASSERT_NE(done, std::string::npos) << record;
    EXPECT_LT(started, received);
    EXPECT_LT(received, done);
}

// SIGHUP reloads the plugins' configuration (none here reports a change)
// and SIGPIPE is ignored: the daemon keeps running until a stop signal.
TEST_F(Daemon, HangUpReloadsAndBrokenPipeIsIgnored)
{
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);
    kill(pid, SIGHUP);
    kill(pid, SIGPIPE);
    const std::string hangUp = "\t6\treloaded: no plugin reported a change\n";
    EXPECT_TRUE(waitUntil([&] { return readFile(syslogRecord(first)).find(hangUp) != std::string::npos; }))
        << readFile(syslogRecord(first));
    // A signal sent after them is handled after them: the daemon is alive
    // and answers the stop signal in the usual way.
    EXPECT_TRUE(processAlive(pid));
    EXPECT_EQ(pidInFile(), pid);
    kill(pid, SIGTERM);
    EXPECT_TRUE(stopped(pid));
    EXPECT_NE(readFile(syslogRecord(first)).find("\t6\tDone\n"), std::string::npos);
}

// A directory where core.xml should be once made the daemon abort on its
// scheduler thread after it had reported success, leaving its pid file.
TEST_F(Daemon, CoreXmlDirectoryLeavesTheDaemonRunningAndStoppable)
{
    ASSERT_EQ(mkdir((first.dir() + "/core.xml").c_str(), 0755), 0);
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);
    const std::string saveFailed = "Could not save the settings file core.xml (error 21: ";
    EXPECT_TRUE(waitUntil([&] { return readFile(syslogRecord(first)).find(saveFailed) != std::string::npos; }))
        << readFile(syslogRecord(first));
    kill(pid, SIGTERM);
    EXPECT_TRUE(stopped(pid));
    EXPECT_NE(readFile(syslogRecord(first)).find("\t6\tDone\n"), std::string::npos);
}

// A plugin that crashes in Open takes the process with it: nothing can be
// saved and the pid file stays behind. The parent notices at once (it once
// waited its full 60 s, then spoke of a time-out): status 6 and a line with
// the signal. The next start takes the pid file over.
TEST_F(Daemon, CrashInOpenKillsTheDaemonAndTheNextStartTakesOverItsPidFile)
{
    const std::string plugins = first.dir() + "/plugins";
    ASSERT_EQ(mkdir(plugins.c_str(), 0755), 0);
    std::filesystem::copy_file(CRASH_IN_OPEN_PLUGIN_PATH, plugins + "/crash.so");
    std::string errors;
    EXPECT_EQ(start(first, &errors), 6) << errors;
    EXPECT_NE(errors.find("the daemon died during start-up (killed by signal 11, "), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("Timeout waiting"), std::string::npos) << errors;
    const pid_t crashed = pidInFile();
    EXPECT_TRUE(crashed > 0 && !processAlive(crashed)) << "the daemon wrote its pid file and died";
    EXPECT_TRUE(waitUntil([&] { return first.running().empty(); })) << "the parent is gone too";
    ASSERT_TRUE(pidFileExists()) << "the crashed daemon's pid file stays";

    std::filesystem::remove(plugins + "/crash.so");
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pidInFile(), pid);
    kill(pid, SIGTERM);
    EXPECT_TRUE(stopped(pid));
}

// The daemon's crash line goes to the syslog socket it opened before any
// plugin loaded, as a critical line of facility daemon.
TEST_F(Daemon, CrashLineGoesToTheSyslogSocket)
{
#ifndef CRASHER_PLUGIN_PATH
    GTEST_SKIP() << "crash lines are tested in the normal tree only (the sanitizers catch crashes themselves)";
#else
    const std::string plugins = first.dir() + "/plugins";
    ASSERT_EQ(mkdir(plugins.c_str(), 0755), 0);
    std::filesystem::copy_file(CRASHER_PLUGIN_PATH, plugins + "/crasher.so");
    const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, syslogSocket(first).c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(log, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    crashAt = "open";
    std::string errors;
    EXPECT_EQ(start(first, &errors), 6) << errors;
    char datagram[1024] = {};
    const ssize_t got = recv(log, datagram, sizeof datagram - 1, MSG_DONTWAIT);
    close(log);
    ASSERT_GT(got, 0) << "no crash line on the socket";
    const std::string line(datagram, std::size_t(got));
    EXPECT_EQ(line.rfind("<26>zelkserver[", 0), 0u) << line;
    EXPECT_NE(line.find("]: crash: SIGSEGV in plugin crasher.so (Open, main thread), address 0x0"),
              std::string::npos)
        << line;
#endif
}

// --home and --pid-file place the daemon: its working directory and its pid
// file (the default one is then left alone), removed at the stop.
TEST_F(Daemon, HomeAndPidFileOptionsPlaceTheDaemon)
{
    const std::string pidFile = second.dir() + "/zelk.pid";
    ASSERT_EQ(start(first, nullptr, {"--home", second.dir(), "--pid-file=" + pidFile}), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readFile(pidFile), std::to_string(pid) + "\n");
    EXPECT_FALSE(pidFileExists());
    EXPECT_EQ(readLink("/proc/" + std::to_string(pid) + "/cwd"), second.dir());
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(second.dir() + "/core.xml"); }));
    kill(pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(pid) && !std::filesystem::exists(pidFile); }));
}

// A burst of statistics and hang-up signals once filled libdaemon's signal
// pipe, and the SIGTERM after it was never seen. Repeats merge now; the stop
// always comes through.
TEST_F(Daemon, StopSignalAfterABurstOfSignalsIsNeverLost)
{
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);
    for (int round = 0; round < 100000; ++round) {
        kill(pid, SIGUSR1);
        kill(pid, SIGHUP);
    }
    kill(pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(pid) && !pidFileExists(); }, 20000))
        << "the stop signal was lost";
    const std::string record = readFile(syslogRecord(first));
    EXPECT_NE(record.find("\t6\tReceived signal 15, Exiting...\n"), std::string::npos);
    EXPECT_NE(record.find("\t6\tReceived signal 1, reloading"), std::string::npos);
    EXPECT_NE(record.find("\t6\tstatistics: uptime "), std::string::npos);
}

// A program a plugin starts inherits nothing of the daemon's beyond 0-2 (its
// signal pipe, status pipe and the single-instance lock file once leaked)
// and SIGPIPE at its default.
TEST_F(Daemon, ProgramsAPluginStartsInheritNoServerDescriptorAndDefaultSigpipe)
{
    std::filesystem::create_directory(first.dir() + "/plugins");
    std::filesystem::copy_file(CHILD_PROBE_PLUGIN_PATH, first.dir() + "/plugins/child_probe.so");
    const std::string report = first.dir() + "/probe.txt";
    std::ofstream(first.dir() + "/child_probe.conf") << "probe " << FD_PROBE_PATH << "\noutput " << report << "\n";
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readFile(report), "SIGPIPE default\n") << "inherited beyond 0-2, or SIGPIPE ignored";
    kill(pid, SIGTERM);
    EXPECT_TRUE(stopped(pid));
}

// A child a plugin forks without exec once kept a share of the pid file's
// lock: after the daemon died, no new daemon started while the child lived.
TEST_F(Daemon, ChildForkedByAPluginDoesNotHoldThePidFile)
{
    std::filesystem::create_directory(first.dir() + "/plugins");
    std::filesystem::copy_file(CHILD_PROBE_PLUGIN_PATH, first.dir() + "/plugins/child_probe.so");
    std::ofstream(first.dir() + "/child_probe.conf") << "fork_sleep 1\n";
    ASSERT_EQ(start(first), 0);
    pid_t child = 0;
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream record(first.dir() + "/child_probe.child");
        return bool(record >> child);
    }));
    const pid_t pid = pidInFile();
    ASSERT_GT(pid, 0);
    ASSERT_NE(pid, child);
    kill(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !processAlive(pid); }));
    ASSERT_TRUE(processAlive(child));

    std::string errors;
    EXPECT_EQ(start(second, &errors), 0) << errors;
    EXPECT_TRUE(processAlive(child)) << "the child still lives";
    kill(child, SIGKILL);
    const pid_t next = runningDaemon(second);
    ASSERT_GT(next, 0);
    EXPECT_EQ(pidInFile(), next);
    kill(next, SIGTERM);
    EXPECT_TRUE(stopped(next));
}

// With --verbose a plugin's debug line reaches syslog at LOG_DEBUG; without
// it, not.
TEST_F(Daemon, PluginDebugLinesReachSyslogOnlyWithVerbose)
{
    for (ServerCopy *copy : {&first, &second}) {
        std::filesystem::create_directory(copy->dir() + "/plugins");
        std::filesystem::copy_file(LOG_PLUGIN_PATH, copy->dir() + "/plugins/log_plugin.so");
        const bool verbose = copy == &first;
        SCOPED_TRACE(verbose);
        ASSERT_EQ(start(*copy, nullptr, verbose ? std::vector<std::string>{"--verbose"}
                                                : std::vector<std::string>{}), 0);
        const pid_t pid = runningDaemon(*copy);
        ASSERT_GT(pid, 0);
        kill(pid, SIGTERM);
        ASSERT_TRUE(stopped(pid));
        const std::string record = readFile(syslogRecord(*copy));
        EXPECT_NE(record.find("\t4\tlog_plugin.so: log plugin says hello"), std::string::npos) << record;
        EXPECT_EQ(record.find("zelkserver\t3\t24\t7\tlog_plugin.so: log plugin debug line\n") !=
                      std::string::npos,
                  verbose)
            << record;
    }
}

// In the daemon a plugin's zelkserver_log line and the statistics asked for
// with SIGUSR1 reach syslog; the daemon keeps running.
TEST_F(Daemon, PluginLogAndStatisticsReachSyslog)
{
    std::filesystem::create_directory(first.dir() + "/plugins");
    std::filesystem::copy_file(LOG_PLUGIN_PATH, first.dir() + "/plugins/log_plugin.so");
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);

    const std::string ours = "zelkserver\t3\t24\t";
    const std::string logged = ours + "4\tlog_plugin.so: log plugin says hello at 100%\n";
    // Control bytes escaped in the daemon's lines too.
    const std::string escaped = ours + "6\tlog_plugin.so: log plugin controls:\\nforged line\\x0D\\x1B[2J\\x7F caf\xc3\xa9\n";
    const std::string counted = ours + "6\tstatistics: plugin log_plugin.so ID 0x00550000: Write 7, ";
    EXPECT_TRUE(waitUntil([&] { return readFile(syslogRecord(first)).find(logged) != std::string::npos; }))
        << readFile(syslogRecord(first));
    EXPECT_NE(readFile(syslogRecord(first)).find(escaped), std::string::npos) << readFile(syslogRecord(first));
    EXPECT_TRUE(waitUntil([&] {
        if (readFile(syslogRecord(first)).find(counted) != std::string::npos)
            return true;
        kill(pid, SIGUSR1);
        return false;
    }, 10000)) << readFile(syslogRecord(first));
    EXPECT_TRUE(processAlive(pid));

    kill(pid, SIGTERM);
    EXPECT_TRUE(stopped(pid));
}

// A GET of path on 127.0.0.1 at port: the whole answer, "" when refused.
std::string httpGet(int port, const std::string &path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    std::string answer;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[4096];
        for (pollfd readable{fd, POLLIN, 0}; poll(&readable, 1, 10000) > 0;) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            answer.append(buffer, std::size_t(got));
        }
    }
    close(fd);
    return answer;
}

// A line a plugin writes to standard error reaches syslog as one of the
// server's info lines and counts as one: the daemon's count of info lines is
// every info line it wrote under its identity but the plugins' own.
TEST_F(Daemon, StandardErrorLinesReachSyslogAndCountAsTheServersInfoLines)
{
    const std::string plugins = first.dir() + "/plugins";
    std::filesystem::create_directory(plugins);
    std::filesystem::copy_file(CHILD_PROBE_PLUGIN_PATH, plugins + "/child_probe.so");
    std::filesystem::copy_file(STATUS_HTTP_PATH, plugins + "/status_http.so");
    std::ofstream(first.dir() + "/child_probe.conf") << "stderr plugin-says-hello-on-stderr\n";
    const int port = freePort();
    std::ofstream(first.dir() + "/status_http.conf") << "port " << port << "\n";
    ASSERT_EQ(start(first), 0);
    const pid_t pid = runningDaemon(first);
    ASSERT_GT(pid, 0);
    const std::string ours = "zelkserver\t3\t24\t6\t";
    ASSERT_TRUE(waitUntil([&] {
        return readFile(syslogRecord(first)).find(ours + "Successfully started\n") != std::string::npos;
    })) << readFile(syslogRecord(first));
    ASSERT_TRUE(waitUntil([&] { return accepts(port); }));
    const std::string metrics = httpGet(port, "/metrics");
    const std::string record = readFile(syslogRecord(first));
    EXPECT_NE(record.find(ours + "plugin-says-hello-on-stderr\n"), std::string::npos) << record;

    const std::regex serverInfo("(^|\n)zelkserver\t3\t24\t6\t(?!\\S+\\.so: )");
    const long long infos = std::distance(std::sregex_iterator(record.begin(), record.end(), serverInfo),
                                          std::sregex_iterator());
    const std::string series = "\nzelkserver_log_lines_total{level=\"info\"} ";
    const std::size_t at = metrics.find(series);
    ASSERT_NE(at, std::string::npos) << metrics;
    EXPECT_EQ(std::atoll(metrics.c_str() + at + series.size()), infos) << metrics << record;
    kill(pid, SIGTERM);
    EXPECT_TRUE(stopped(pid));
}

} // namespace
