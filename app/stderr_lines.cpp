// stderr_lines.cpp - the daemon's standard error, line by line into its log.
#include "app/stderr_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <wx/log.h>

namespace {

void logLine(const std::string &bytes)
{
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty())
        text = wxString::From8BitData(bytes.data(), bytes.size()); // not UTF-8: byte by byte
    wxLogMessage("%s", text);
}

} // namespace

StandardErrorLines::StandardErrorLines()
{
    int lines[2], stop[2];
    if (pipe2(lines, O_CLOEXEC) != 0) {
        wxLogSysError("standard error stays where it was: no pipe");
        return;
    }
    // The reading end never blocks: the thread reads until the pipe is empty.
    const bool stopPipe = fcntl(lines[0], F_SETFL, O_NONBLOCK) == 0 && pipe2(stop, O_CLOEXEC) == 0;
    if (!stopPipe || dup2(lines[1], STDERR_FILENO) < 0) {
        wxLogSysError("standard error stays where it was");
        for (int fd : {lines[0], lines[1], stopPipe ? stop[0] : -1, stopPipe ? stop[1] : -1})
            if (fd >= 0)
                close(fd);
        return;
    }
    close(lines[1]); // descriptor 2 is the writing end now
    readEnd = lines[0];
    stopRead = stop[0];
    stopWrite = stop[1];
    reader = std::thread([this] { readLines(); });
}

StandardErrorLines::~StandardErrorLines()
{
    if (!reader.joinable())
        return;
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere >= 0) {
        dup2(nowhere, STDERR_FILENO);
        close(nowhere);
    }
    close(stopWrite);
    reader.join();
    close(stopRead);
    close(readEnd);
}

void StandardErrorLines::readLines()
{
    pollfd watched[2] = {{readEnd, POLLIN, 0}, {stopRead, POLLIN, 0}};
    char bytes[LINE_LIMIT];
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Asked to stop: what is in the pipe now is read first.
        const bool stopping = watched[1].revents != 0;
        ssize_t got;
        while ((got = read(readEnd, bytes, sizeof bytes)) > 0) {
            pending.append(bytes, std::size_t(got));
            logCompleteLines(false);
        }
        if (got == 0 || stopping)
            break; // every writing end closed, or asked to stop
    }
    logCompleteLines(true);
}

void StandardErrorLines::logCompleteLines(bool all)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = pending.find('\n', start);
        if (end == std::string::npos)
            break;
        logLine(pending.substr(start, end - start));
        start = end + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= LINE_LIMIT) {
        logLine(pending.substr(0, LINE_LIMIT));
        pending.erase(0, LINE_LIMIT);
    }
    if (all && !pending.empty()) {
        logLine(pending);
        pending.clear();
    }
}
