// stderr_lines.h - the daemon's standard error, line by line into its log.
//
// A daemon's standard error leads nowhere. While a StandardErrorLines lives,
// descriptor 2 is the writing end of a pipe instead (programs that plugins
// start inherit it), and a thread of its own logs each line read from it as
// one of the server's info lines (its text escaped as every log line's):
// what a plugin writes there cannot be told from the server's own lines.
// A line longer than LINE_LIMIT bytes is cut into lines of that length; a
// last line without its end is logged when the object goes. The thread
// never waits for the main thread, so a writer waits at most until the
// thread has read (never on a busy main thread, as during the stop).
#pragma once

#include <cstddef>
#include <string>
#include <thread>

class StandardErrorLines {
public:
    static constexpr std::size_t LINE_LIMIT = 4096;

    // Points descriptor 2 at the pipe; logs why and leaves it as it is when
    // it cannot.
    StandardErrorLines();
    // Points descriptor 2 at /dev/null again, logs what is left, ends the thread.
    ~StandardErrorLines();
    StandardErrorLines(const StandardErrorLines &) = delete;
    StandardErrorLines &operator=(const StandardErrorLines &) = delete;

private:
    void readLines();
    void logCompleteLines(bool all);

    int readEnd = -1;
    int stopRead = -1;
    int stopWrite = -1;
    std::string pending;
    std::thread reader;
};
