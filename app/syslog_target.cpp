// syslog_target.cpp - wxLogSyslog: the daemon's log target, writing to syslog.
#include "app/syslog_target.h"

#include "app/log_line.h"
#include "diagnostics/server_log_lines.h"

#include <syslog.h>

wxLogSyslog::wxLogSyslog() : wxLogSyslog("UNKNOWN") {}

wxLogSyslog::wxLogSyslog(const char *ident) : m_ident(ident != nullptr ? ident : "")
{
    reopen();
}

wxLogSyslog::~wxLogSyslog()
{
    closelog();
}

void wxLogSyslog::reopen()
{
    openlog(m_ident.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

namespace {

// The syslog priority of each framework level. A status line is written one
// step more urgent than a plain message; anything unknown is informational.
int priorityFor(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return LOG_CRIT;
    case wxLOG_Error:
        return LOG_ERR;
    case wxLOG_Warning:
        return LOG_WARNING;
    case wxLOG_Message:
        return LOG_INFO;
    case wxLOG_Status:
        return LOG_NOTICE;
    case wxLOG_Info:
        return LOG_INFO;
    case wxLOG_Debug:
    case wxLOG_Trace:
        return LOG_DEBUG;
    default:
        return LOG_INFO;
    }
}

} // namespace

void wxLogSyslog::DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info)
{
    server_log_lines::countRecord(level, info);
    write(level, msg);
}

void wxLogSyslog::DoLogTextAtLevel(wxLogLevel level, const wxString &msg)
{
    write(level, msg);
}

void wxLogSyslog::write(wxLogLevel level, const wxString &msg)
{
    // The text is an argument, never the format: a '%' in a plugin's file
    // name is written as it is.
    syslog(priorityFor(level), "%s", logLineBytes(msg).c_str());
}
