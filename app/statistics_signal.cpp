// statistics_signal.cpp - SIGUSR1 in the foreground run, as a readable descriptor.
#include "app/statistics_signal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the handler; one process, one foreground run.
volatile sig_atomic_t writeEnd = -1;
struct sigaction previousAction;

void onStatisticsSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already asks for a report: losing this byte loses nothing.
    ssize_t written = write(writeEnd, &byte, 1);
    (void)written;
    errno = savedErrno;
}

} // namespace

StatisticsSignal::StatisticsSignal()
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    readEnd = fds[0];
    writeEnd = fds[1];
    struct sigaction action {};
    action.sa_handler = onStatisticsSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGUSR1, &action, &previousAction) == 0;
}

StatisticsSignal::~StatisticsSignal()
{
    if (installed)
        sigaction(SIGUSR1, &previousAction, nullptr);
    if (readEnd >= 0) {
        close(readEnd);
        close(writeEnd);
        writeEnd = -1;
    }
}

void StatisticsSignal::drain()
{
    char bytes[64];
    while (read(readEnd, bytes, sizeof bytes) > 0) {
    }
}
