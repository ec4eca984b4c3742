// log_pump.cpp - lets the waiting main thread write log records of other threads.
#include "app/log_pump.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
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

void LogPump::watchAlso(int fd, std::function<void()> onReadable)
{
    alsoFd = fd;
    onAlso = std::move(onReadable);
}

int LogPump::waitReadable(int fd)
{
    // fd first, then the wake-up pipe and the other descriptor if there are.
    pollfd watched[3] = {{fd, POLLIN, 0}};
    nfds_t count = 1;
    int wakeSlot = -1, alsoSlot = -1;
    if (wakeRead >= 0) {
        wakeSlot = int(count);
        watched[count++] = {wakeRead, POLLIN, 0};
    }
    if (alsoFd >= 0 && onAlso) {
        alsoSlot = int(count);
        watched[count++] = {alsoFd, POLLIN, 0};
    }
    // Records logged while the main thread was busy elsewhere go first.
    flush();
    for (;;) {
        if (poll(watched, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (wakeSlot >= 0 && watched[wakeSlot].revents != 0) {
            drainWakeUps();
            flush();
        }
        if (alsoSlot >= 0 && watched[alsoSlot].revents != 0) {
            onAlso();
            flush();
        }
        if (watched[0].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (watched[0].revents != 0)
            return 0;
    }
}
