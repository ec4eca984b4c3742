// plugin_log_lines.cpp - a plugin's line in the server's log (zelkserver_log).
//
// A line goes through the process's log like the core's own, with the
// plugin's file name in front: standard error in the foreground, syslog in
// the daemon.
#include <zelkserver/plugin_log.h>

#include <wx/log.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/plugin_rows.h"
#include "diagnostics/server_log_lines.h"
#include "health/plugin_health_board.h"

namespace {

wxLogLevel levelFor(int level)
{
    switch (level) {
    case ZELK_LOG_ERROR:
        return wxLOG_Error;
    case ZELK_LOG_WARNING:
        return wxLOG_Warning;
    case ZELK_LOG_DEBUG:
        return wxLOG_Debug;
    default:
        return wxLOG_Message;
    }
}

} // namespace

void Diagnostics::logForPlugin(const void *caller, uint32_t pluginId, int level, const char *text)
{
    health.countLogLine(pluginId, !rows.pluginName(pluginId).empty(), level);
    // Debug lines only when the server runs with --verbose.
    if (level == ZELK_LOG_DEBUG && !settings.verbose)
        return;
    const wxLogLevel logLevel = levelFor(level);
    wxString name = rows.callerName(caller, pluginId);
    if (name.empty())
        name = wxString::Format("plugin 0x%08X", unsigned(pluginId));
    // The text is an argument, never a format: a '%' in it stays as it is.
    wxString line = wxString::FromUTF8(text);
    if (line.empty())
        line = wxString::From8BitData(text); // not UTF-8: byte by byte
    // Marked as a plugin's line: counted above, not as one of the server's.
    if (!wxLog::IsLevelEnabled(logLevel, wxASCII_STR(wxLOG_COMPONENT)))
        return;
    wxLogger(logLevel, __FILE__, __LINE__, __func__, wxLOG_COMPONENT)
        .Store(server_log_lines::PLUGIN_LINE_KEY, wxUIntPtr(pluginId))
        .Log("%s: %s", name, line);
    reloadLines.note(name.ToStdString(), text);
}
