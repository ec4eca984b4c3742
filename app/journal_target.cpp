// journal_target.cpp - log lines the journal understands.
#include "app/journal_target.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Compares the device and inode in JOURNAL_STREAM with those of standard error; the variable alone
// proves nothing, since a child inherits it even when its standard error is redirected.
bool standardErrorIsJournal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    uintmax_t device = 0, inode = 0;
    char end = 0;
    // The %c catches trailing text: "8:1234" converts two items, "8:1234x" three, and is refused.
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
