// log_line.h - the one way a record becomes a line of the server's log.
//
// Every line the server writes, on standard error (foreground, debug and
// service runs) or to syslog (the daemon), is made here from the record's
// text: converted to bytes (the locale's encoding, UTF-8 when the locale
// cannot hold the text) with its control bytes escaped (text/control_bytes.h),
// so a line feed or an ESC in a file name or a plugin's text can never split
// a line or forge one. The console target below is the runs' standard error.
#pragma once

#include <string>

#include <wx/log.h>

// The bytes of one log line for text, without the line's end.
std::string logLineBytes(const wxString &text);

// Standard error as the log: each record one line, made by logLineBytes
// (after the framework's time stamp and level prefix). With journal set
// (standard error is the journal, app/journal_target.h) each line starts with
// its priority instead and carries no time stamp, is written whole by one
// write(2), and a line of the main thread first writes out what other
// threads logged before it.
class wxLogConsoleLines : public wxLog {
public:
    explicit wxLogConsoleLines(bool journal = false) : journal(journal) {}

protected:
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;
    // Debug lines too (the framework would write them past DoLogText).
    void DoLogTextAtLevel(wxLogLevel level, const wxString &msg) override;
    void DoLogText(const wxString &msg) override;

private:
    const bool journal;
};
