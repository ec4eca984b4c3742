// journal_target.h - whether standard error is the journal, and the
// priority prefix of its lines.
//
// systemd names the stream it connects to a service's standard error in
// JOURNAL_STREAM ("device:inode"). When standard error is that stream, every
// line starts with its syslog priority ("<3>" error, "<4>" warning, "<6>"
// info, "<7>" debug), which the journal takes off and keeps as the line's
// priority, and carries no time stamp of its own (the journal stamps every
// line); the console target (app/log_line.h) writes them so. Otherwise the
// lines stay exactly as before.
#pragma once

#include <wx/log.h>

// Whether standard error is the stream JOURNAL_STREAM names.
bool standardErrorIsJournal();

// The priority prefix of a line of this level ("<4>" for a warning).
const char *journalPriorityPrefix(wxLogLevel level);
