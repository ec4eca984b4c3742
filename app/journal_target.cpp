// journal_target.cpp - log lines the journal understands.
#include "app/journal_target.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/thread.h>

bool standardErrorIsJournal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    uintmax_t device = 0, inode = 0;
    char end = 0;
    if (std::sscanf(stream, "%ju:%ju%c", &device, &inode, &end) != 2)
        return false;
    struct stat seen {};
    if (fstat(STDERR_FILENO, &seen) != 0)
        return false;
    return uintmax_t(seen.st_dev) == device && uintmax_t(seen.st_ino) == inode;
}

const char *journalPriorityPrefix(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error:
        return "<3>";
    case wxLOG_Warning:
        return "<4>";
    case wxLOG_Message:
    case wxLOG_Status:
    case wxLOG_Info:
        return "<6>";
    default:
        return "<7>"; // verbose, debug, trace
    }
}

void JournalTarget::DoLogRecord(wxLogLevel level, const wxString &message, const wxLogRecordInfo &)
{
    // The framework holds back what other threads log until the main thread
    // flushes, while the main thread's own lines go out at once: a plugin
    // thread's line logged before one of the main thread's (during the stop,
    // when the main thread does not flush) would come after it. So the main
    // thread writes out what is held back first. (The lines come back here,
    // on the main thread, with nothing left to flush.)
    if (wxThread::IsMain())
        wxLog::FlushActive();
    const wxScopedCharBuffer text = message.utf8_str();
    std::string line = journalPriorityPrefix(level);
    line.append(text.data(), text.length());
    line += '\n';
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to say it
        written += std::size_t(n);
    }
}

void useJournalWhenStandardErrorIsIt()
{
    if (standardErrorIsJournal())
        delete wxLog::SetActiveTarget(new JournalTarget);
}
