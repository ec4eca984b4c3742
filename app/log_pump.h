// log_pump.h - lets the waiting main thread write log records of other threads.
#pragma once

#include <functional>

// The framework writes a record logged on a thread other than the main one
// only when the main thread flushes the log, and it asks for that flush by
// waking the application. The main thread of this process spends its life
// blocked on one descriptor (standard input, or the signal pipe of the
// daemon), so it waits through waitReadable(): a wake-up from any thread
// (notify) makes it flush at once and go on waiting.
class LogPump {
public:
    LogPump();
    ~LogPump();
    LogPump(const LogPump &) = delete;
    LogPump &operator=(const LogPump &) = delete;

    // Any thread: asks the waiting main thread to flush. Never blocks.
    void notify();
    // Main thread: writes every record other threads have logged so far.
    void flush();
    // Main thread: waits without timeout until fd is readable (or at its
    // end), flushing whenever notified; EINTR waits again. Returns 0 when fd
    // is readable, -1 with errno set when the wait failed. poll() rather than
    // select(): no limit on the descriptor's number, and a signal arriving
    // during the wait is handled at once also under ThreadSanitizer.
    int waitReadable(int fd);
    // Main thread: while waitReadable waits, also watches fd and calls
    // onReadable (on the main thread) each time it is readable; -1 stops.
    void watchAlso(int fd, std::function<void()> onReadable);

private:
    void drainWakeUps();

    int wakeRead = -1;
    int wakeWrite = -1;
    int alsoFd = -1;
    std::function<void()> onAlso;
};
