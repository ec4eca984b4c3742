// log_line.cpp - the one way a record becomes a line of the server's log.
#include "app/log_line.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <wx/thread.h>

#include "app/journal_target.h"
#include "diagnostics/server_log_lines.h"

#include "text/control_bytes.h"

std::string logLineBytes(const wxString &text)
{
    wxScopedCharBuffer bytes = text.mb_str();
    // Texts the current locale cannot convert still reach the log.
    if (bytes.length() == 0 && !text.empty())
        bytes = text.utf8_str();
    return escapeControlBytes(std::string_view(bytes.data(), bytes.length()));
}

void wxLogConsoleLines::DoLogText(const wxString &msg)
{
    const std::string line = logLineBytes(msg) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void wxLogConsoleLines::DoLogTextAtLevel(wxLogLevel, const wxString &msg)
{
    DoLogText(msg);
}

void wxLogConsoleLines::DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info)
{
    server_log_lines::countRecord(level, info);
    if (!journal) {
        wxLog::DoLogRecord(level, msg, info);
        return;
    }
    // The framework holds back what other threads log until the main thread
    // flushes, while the main thread's own lines go out at once: a plugin
    // thread's line logged before one of the main thread's (during the stop,
    // when the main thread does not flush) would come after it. So the main
    // thread writes out what is held back first. (Those lines come back
    // here, on the main thread, with nothing left to flush.)
    if (wxThread::IsMain())
        wxLog::FlushActive();
    const std::string line = journalPriorityPrefix(level) + logLineBytes(msg) + "\n";
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to say it
        written += std::size_t(n);
    }
}
