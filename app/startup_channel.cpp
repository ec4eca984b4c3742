// startup_channel.cpp - the daemon's start-up status, sent to its waiting parent.
#include "app/startup_channel.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How often the parent also asks whether the daemon has ended.
constexpr int REAP_LOOK_MS = 50;

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Reaps the daemon if it has ended; fills how.
bool reaped(pid_t daemon, StartupChannel::Outcome &how)
{
    int raw = 0;
    if (::waitpid(daemon, &raw, WNOHANG) != daemon)
        return false;
    how.kind = StartupChannel::Outcome::DIED;
    if (WIFSIGNALED(raw))
        how.signal = WTERMSIG(raw);
    else if (WIFEXITED(raw))
        how.exitStatus = WEXITSTATUS(raw);
    return true;
}

} // namespace

StartupChannel::StartupChannel()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        readEnd = fds[0];
        writeEnd = fds[1];
    }
}

StartupChannel::~StartupChannel()
{
    closeFd(readEnd);
    closeFd(writeEnd);
}

void StartupChannel::adoptDaemon()
{
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

StartupChannel::Outcome StartupChannel::wait(pid_t daemon, int seconds)
{
    using Clock = std::chrono::steady_clock;
    closeFd(writeEnd);
    Outcome outcome;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    bool pipeOpen = readEnd >= 0;
    while (Clock::now() < deadline) {
        if (pipeOpen) {
            pollfd status{readEnd, POLLIN, 0};
            const int ready = ::poll(&status, 1, REAP_LOOK_MS);
            if (ready < 0 && errno != EINTR)
                pipeOpen = false;
            if (ready > 0) {
                int word = 0;
                const ssize_t got = ::read(readEnd, &word, sizeof word);
                if (got == ssize_t(sizeof word)) {
                    outcome.kind = Outcome::STATUS;
                    outcome.status = word;
                    return outcome;
                }
                // The end: every writer is gone. The daemon is reaped below
                // (at once, unless a plugin's child held the end).
                if (got <= 0 && !(got < 0 && errno == EINTR))
                    pipeOpen = false;
            }
        } else {
            ::usleep(REAP_LOOK_MS * 1000);
        }
        if (reaped(daemon, outcome))
            return outcome;
    }
    return outcome;
}

void StartupChannel::becomeDaemonSide()
{
    closeFd(readEnd);
}

void StartupChannel::send(int status)
{
    if (writeEnd < 0)
        return;
    ssize_t written;
    do
        written = ::write(writeEnd, &status, sizeof status);
    while (written < 0 && errno == EINTR);
    closeFd(writeEnd);
}
