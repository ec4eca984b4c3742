// examine.cpp - the parent's side: run the probe in a child, read its records, bound its time.
#include "examine.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"
#include "record_reader.h"

namespace {

// The process group of the child being examined, 0 between children: the
// one thing a signal handler needs to end it.
volatile sig_atomic_t examinedGroup = 0;

// The tool stopped by a signal (Ctrl-C reaches only the tool's own group):
// end the child's group too, then stop as the signal would have.
void endExaminationAndStop(int signal)
{
    if (examinedGroup > 0)
        kill(-pid_t(examinedGroup), SIGKILL);
    raise(signal); // SA_RESETHAND: the default action now
}

// In the child: a process group of its own, so that it and everything the
// plugin starts can be ended together; and ended with the tool if the tool
// goes first.
void enterOwnGroup(pid_t parent)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
}

// Read per round before the deadline and the child's end are looked at
// again: a child that writes without pause cannot keep the tool reading.
constexpr std::size_t READ_PER_ROUND = 256 * 1024;
// Read after the child's end: what its pipe still holds, but not a flood
// from a process that left its group.
constexpr std::size_t READ_AT_END = 1024 * 1024;

// Reads what the pipe holds now, up to most bytes; false at end of file.
bool drain(int fd, RecordReader &reader, std::size_t most)
{
    char buffer[16384];
    for (std::size_t total = 0; total < most;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            reader.take(buffer, std::size_t(got));
            total += std::size_t(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0; // 0: end of file; EAGAIN: nothing more for now
    }
    return true;
}

// True once the child has ended; it stays a zombie, so its process group
// ID cannot be taken by another process before the group is killed.
bool childEnded(pid_t child)
{
    siginfo_t info{};
    return waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// Ends the child's whole process group (what the plugin forked included),
// then reaps the child.
int endGroup(pid_t child)
{
    kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits for the child's end or the deadline, collecting its records. The
// child's own end decides, not the pipe's: a process the plugin started may
// hold the pipe open.
void collect(LibraryReport &report, pid_t child, int fd, const std::string &token, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    RecordReader reader(report, token);
    bool open = true;
    int status = 0;
    for (;;) {
        if (open)
            open = drain(fd, reader, READ_PER_ROUND);
        if (childEnded(child)) {
            status = endGroup(child);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            status = endGroup(child);
            report.hung = true;
            break;
        }
        // Woken by the child's next record, or at the latest after 20 ms to
        // look for its end (a child may end without closing the pipe).
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, open ? 1 : 0, int(std::min<long long>(left.count(), 20)));
    }
    if (open)
        drain(fd, reader, READ_AT_END);
    if (report.hung)
        return;
    if (WIFSIGNALED(status))
        report.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        report.exitStatus = WEXITSTATUS(status);
}

} // namespace

LibraryReport examineLibrary(const LibraryTarget &target, std::chrono::milliseconds limit)
{
    LibraryReport report;
    report.file = target.file;
    report.path = target.path;
    report.workingDirectory = target.workingDirectory;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        report.openError = std::string("no pipe for the child: ") + std::strerror(errno);
        return report;
    }
    // Nothing buffered may be written twice, by the child as well.
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string token = newChannelToken();
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        enterOwnGroup(parent);
        runProbe(target.path, target.workingDirectory, fds[1], token);
    }
    close(fds[1]);
    if (child < 0) {
        report.openError = std::string("no child process: ") + std::strerror(errno);
        close(fds[0]);
        return report;
    }
    // Both sides set the group, so it exists whichever runs first.
    setpgid(child, child);
    examinedGroup = child;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    collect(report, child, fds[0], token, limit);
    examinedGroup = 0;
    close(fds[0]);
    return report;
}

void endExaminationOnStop()
{
    struct sigaction action {};
    action.sa_handler = endExaminationAndStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction before {};
        // One ignored at start (nohup, a background job) stays ignored.
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}
