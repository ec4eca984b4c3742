// bridge_log.cpp - bridgeLog: the bridge's name and ID on the shared log call.
#include "bridge_log.h"

#include "plugin_line.h"

void bridgeLog(int level, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    pluginLogV(MQTT_BRIDGE_ID, "mqtt_bridge", level, format, arguments);
    va_end(arguments);
}
