// server_signals.cpp - the signals the server answers, as one readable descriptor.
#include "app/server_signals.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

// What the handler touches: lock-free atomics and one write(), all safe in
// a signal handler. Process-wide because a handler has no other way in.
struct PendingSignals {
    std::atomic<bool> pending[NSIG];
    std::atomic<bool> wakeUpWritten{false};
    std::atomic<int> writeEnd{-1};
    // Handlers running now (on any thread): the pipe is closed only once
    // none is, or one could write into a descriptor reused by then.
    std::atomic<int> inside{0};
};
PendingSignals shared;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void onSignal(int signal)
{
    const int savedErrno = errno;
    shared.inside.fetch_add(1);
    if (signal > 0 && signal < NSIG)
        shared.pending[signal].store(true);
    // At most one byte in the pipe: the main thread clears the mark before
    // it takes the flags, so a signal marked after that is either taken in
    // the same pass or wakes it again.
    const int fd = shared.writeEnd.load();
    if (fd >= 0 && !shared.wakeUpWritten.exchange(true)) {
        const char byte = 1;
        ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
    shared.inside.fetch_sub(1);
    errno = savedErrno;
}

} // namespace

ServerSignals::ServerSignals(std::span<const int> signals) : handled(signals.begin(), signals.end())
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    readEnd = fds[0];
    shared.writeEnd.store(fds[1]);
    shared.wakeUpWritten.store(false);
    for (int signal : handled)
        shared.pending[signal].store(false);
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : handled) {
        struct sigaction before {};
        if (sigaction(signal, &action, &before) != 0)
            return;
        previous.push_back(before);
    }
    ok = true;
}

ServerSignals::~ServerSignals()
{
    for (std::size_t index = 0; index < previous.size(); ++index)
        sigaction(handled[index], &previous[index], nullptr);
    if (readEnd >= 0) {
        // A handler already past its disposition may still be running on
        // another thread: the write end is taken away first, then closed
        // once no handler can be holding it.
        const int writeEnd = shared.writeEnd.exchange(-1);
        while (shared.inside.load() != 0)
            sched_yield();
        close(writeEnd);
        close(readEnd);
    }
}

std::vector<int> ServerSignals::takePending()
{
    char byte;
    while (read(readEnd, &byte, 1) > 0) {
    }
    shared.wakeUpWritten.store(false);
    std::vector<int> taken;
    for (int signal : handled)
        if (shared.pending[signal].exchange(false))
            taken.push_back(signal);
    return taken;
}

bool isStopSignal(int signal)
{
    return signal == SIGINT || signal == SIGQUIT || signal == SIGTERM;
}
