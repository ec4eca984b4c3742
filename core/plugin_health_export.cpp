// plugin_health_export.cpp - zelkserver_plugin_health, exported by the server
// executable to its plugins (include/zelkserver/plugin_health.h).
//
// Alone in its file, as zelkserver_log is: the executable pulls it in by
// name, and nothing else that links the core (tests, the benchmark, the
// inspection tool with its own stub) gets it.
#include <zelkserver/plugin_health.h>

#include "core/core.h"

extern "C" __attribute__((visibility("default"))) void zelkserver_plugin_health(uint32_t pluginId, int state,
                                                                               const char *reason)
{
    Core::withCurrent([&](Core &core) { core.reportPluginHealth(pluginId, state, reason); });
}
