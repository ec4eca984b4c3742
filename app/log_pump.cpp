// log_pump.cpp - lets the waiting main thread write log records of other threads.
#include "app/log_pump.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <wx/log.h>

LogPump::LogPump()
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
}

LogPump::~LogPump()
{
    if (wakeRead >= 0)
        close(wakeRead);
    if (wakeWrite >= 0)
        close(wakeWrite);
}

void LogPump::notify()
{
    if (wakeWrite < 0)
        return;
    // A full pipe already holds a wake-up: losing this byte loses nothing.
    const char byte = 0;
    ssize_t written = write(wakeWrite, &byte, 1);
    (void)written;
}

void LogPump::flush()
{
    wxLog::FlushActive();
}

void LogPump::drainWakeUps()
{
    char bytes[64];
    while (read(wakeRead, bytes, sizeof bytes) > 0) {
    }
}

int LogPump::waitReadable(int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(fd, &watched);
    if (wakeRead >= 0)
        FD_SET(wakeRead, &watched);
    const int count = (fd > wakeRead ? fd : wakeRead) + 1;
    // Records logged while the main thread was busy elsewhere go first.
    flush();
    for (;;) {
        fd_set ready = watched;
        if (select(count, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (wakeRead >= 0 && FD_ISSET(wakeRead, &ready)) {
            drainWakeUps();
            flush();
        }
        if (FD_ISSET(fd, &ready))
            return 0;
    }
}
