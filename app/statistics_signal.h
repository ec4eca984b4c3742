// statistics_signal.h - SIGUSR1 in the foreground run, as a readable descriptor.
#pragma once

// While it lives, SIGUSR1 no longer ends the process: its handler writes one
// byte into a pipe whose reading end the waiting main thread watches, and the
// main thread logs the statistics. The previous disposition comes back when
// it goes. (The daemon has libdaemon's signal pipe for the same purpose.)
class StatisticsSignal {
public:
    StatisticsSignal();
    ~StatisticsSignal();
    StatisticsSignal(const StatisticsSignal &) = delete;
    StatisticsSignal &operator=(const StatisticsSignal &) = delete;

    // The descriptor that becomes readable on SIGUSR1; -1 when none could be made.
    int fd() const { return readEnd; }
    // Empties the pipe: every signal received so far asks for one report.
    void drain();

private:
    int readEnd = -1;
    bool installed = false;
};
