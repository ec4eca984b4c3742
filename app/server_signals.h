// server_signals.h - the signals the server answers, as one readable descriptor.
//
// While a ServerSignals lives, each signal it was made for is caught by a
// handler that only marks that signal pending (one flag per signal) and, if
// no wake-up is waiting already, writes one byte into a pipe. The pipe never
// holds more than that one byte, so a burst of signals (100,000 SIGUSR1 in a
// second) can neither fill it nor push out a stop request: every signal
// kind that arrived is seen, repeats of one kind merge. The main thread
// watches fd() and takes the pending signals with takePending(). The
// previous dispositions come back when it goes. One lives at a time.
#pragma once

#include <csignal>
#include <span>
#include <vector>

class ServerSignals {
public:
    explicit ServerSignals(std::span<const int> signals);
    ~ServerSignals();
    ServerSignals(const ServerSignals &) = delete;
    ServerSignals &operator=(const ServerSignals &) = delete;

    // False when the pipe or a handler could not be set up (errno set).
    bool installed() const { return ok; }
    // Readable while signals are pending; -1 when not installed.
    int fd() const { return readEnd; }
    // The signals pending, in the order they were asked for; clears them.
    std::vector<int> takePending();

private:
    int readEnd = -1;
    bool ok = false;
    std::vector<int> handled;
    std::vector<struct sigaction> previous;
};

// The signals the daemon and the service run answer: the stop signals, then
// SIGHUP (a reload of the plugins' configuration) and SIGUSR1 (the
// statistics).
inline constexpr int SERVICE_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1};
// The signals the debug run answers (the statistics, a reload); there a stop
// signal keeps its default and ends the process.
inline constexpr int DEBUG_RUN_SIGNALS[] = {SIGUSR1, SIGHUP};

// Signals that stop the daemon and the service run.
bool isStopSignal(int signal);
