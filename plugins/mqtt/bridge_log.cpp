// bridge_log.cpp - bridgeLog: the server's exported log call when it is there.
#include "bridge_log.h"

#include <cstdarg>
#include <cstdio>

// A weak reference: a server without the export leaves it null, and the
// bridge then writes its lines to standard error itself.
#pragma weak zelkserver_log

void bridgeLog(int level, const char *format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (&zelkserver_log != nullptr) {
        zelkserver_log(MQTT_BRIDGE_ID, level, "%s", line);
        return;
    }
    static const char *const levels[] = {"error", "warning", "info", "debug"};
    const char *shown = level >= 0 && level <= ZELK_LOG_DEBUG ? levels[level] : "info";
    std::fprintf(stderr, "mqtt_bridge: %s: %s\n", shown, line);
}
