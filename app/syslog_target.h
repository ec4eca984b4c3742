// syslog_target.h - wxLogSyslog: the daemon's log target, writing to syslog.
#pragma once

#include <string>

#include <wx/log.h>

// Hands every log record to the system logger under one identity, facility
// LOG_DAEMON, with the process ID. Adds nothing to the text: syslog supplies
// time, host, identity and pid itself.
class wxLogSyslog : public wxLog {
public:
    wxLogSyslog();
    // ident may be null (then the empty identity is used).
    explicit wxLogSyslog(const char *ident);
    ~wxLogSyslog() override;
    wxLogSyslog(const wxLogSyslog &) = delete;
    wxLogSyslog &operator=(const wxLogSyslog &) = delete;

    // Opens the connection again with this target's identity and options.
    // libdaemon's own log calls open and close the connection themselves,
    // which drops the identity and options given here.
    void reopen();

protected:
    // Records come here without the framework's "Error: " prefixes and time
    // stamps (the default formatter would add them).
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString &msg) override;

private:
    void write(wxLogLevel level, const wxString &msg);

    // openlog keeps only the pointer: the text lives as long as the target.
    std::string m_ident;
};
