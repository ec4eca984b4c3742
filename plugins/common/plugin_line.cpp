// plugin_line.cpp - pluginLogV: the server's exported log call when it is there.
#include "plugin_line.h"

#include <cstdio>

// A weak reference: a server without the export leaves it null, and the
// plugin then writes its lines to standard error itself.
#pragma weak zelkserver_log

void pluginLogV(uint32_t pluginId, const char *name, int level, const char *format, va_list arguments)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    if (&zelkserver_log != nullptr) {
        zelkserver_log(pluginId, level, "%s", line);
        return;
    }
    static const char *const levels[] = {"error", "warning", "info", "debug"};
    const char *shown = level >= 0 && level <= ZELK_LOG_DEBUG ? levels[level] : "info";
    std::fprintf(stderr, "%s: %s: %s\n", name, shown, line);
}
