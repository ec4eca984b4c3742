// plugin_log.cpp - a plugin's log line, and the names log lines give plugins.
//
// A line goes through the process's log like the core's own, with the
// plugin's file name in front: standard error in the foreground, syslog in
// the daemon.
#include "pluginhost/plugin_log.h"

#include <wx/log.h>

#include "core/core.h"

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

void Core::LogForPlugin(uint32_t pluginId, int level, const char *text)
{
    // Debug lines only when the server runs with --verbose.
    if (level == ZELK_LOG_DEBUG && !wxLog::GetVerbose())
        return;
    const wxLogLevel logLevel = levelFor(level);
    wxString name = pluginName(pluginId);
    if (name.empty())
        name = wxString::Format("plugin 0x%08X", unsigned(pluginId));
    // The text is an argument, never a format: a '%' in it stays as it is.
    wxString line = wxString::FromUTF8(text);
    if (line.empty())
        line = wxString::From8BitData(text); // not UTF-8: byte by byte
    wxLogGeneric(logLevel, "%s: %s", name, line);
}

wxString Core::pluginName(uint32_t pluginId)
{
    wxString name;
    plugins.forEachLocked([&](PluginEntry &row) {
        if (name.empty() && row.info.id == pluginId)
            name = row.fileName;
    });
    if (name.empty()) {
        std::lock_guard<std::mutex> lock(loadingMutex);
        name = loadingFile;
    }
    return name;
}

void Core::noteLoading(const wxString &fileName)
{
    std::lock_guard<std::mutex> lock(loadingMutex);
    loadingFile = fileName;
}
