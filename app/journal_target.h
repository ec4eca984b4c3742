// journal_target.h - log lines the journal understands, when standard error
// is the journal.
//
// systemd names the stream it connects to a service's standard error in
// JOURNAL_STREAM ("device:inode"). When standard error is that stream, every
// line starts with its syslog priority ("<3>" error, "<4>" warning, "<6>"
// info, "<7>" debug), which the journal takes off and keeps as the line's
// priority, and carries no time stamp of its own (the journal stamps every
// line). Otherwise the framework's own target stays, lines exactly as before.
#pragma once

#include <wx/log.h>

// Whether standard error is the stream JOURNAL_STREAM names.
bool standardErrorIsJournal();

// The priority prefix of a line of this level ("<4>" for a warning).
const char *journalPriorityPrefix(wxLogLevel level);

// Writes each line as one write(2) to standard error, with its priority
// prefix: lines of any thread that logs through it directly stay whole, and
// a line of the main thread goes after what other threads logged before it.
class JournalTarget : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString &message, const wxLogRecordInfo &info) override;
};

// Makes a JournalTarget the active target when standard error is the
// journal; before anything is logged.
void useJournalWhenStandardErrorIsIt();
