// source_export.cpp - zelkserver_register_source and
// zelkserver_source_statistics, exported by the server executable to its
// plugins (include/zelkserver/plugin_sources.h).
//
// Alone in its file, as zelkserver_log is: the executable pulls it in by
// name, and nothing else that links the core gets it.
#include <zelkserver/plugin_sources.h>

#include "core/core.h"
#include "plugin_rules/statistics_copy.h"

extern "C" __attribute__((visibility("default"))) uint32_t zelkserver_register_source(uint32_t pluginId,
                                                                                     const char *name)
{
    uint32_t id = 0;
    Core::withCurrent([&](Core &core) { id = core.registerSource(pluginId, name); });
    return id;
}

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_source_statistics(uint32_t index,
                                                                                      ZelkPluginStatistics *out)
{
    if (out == nullptr || out->size < STATISTICS_SIZE_WORDS)
        return -1;
    ZelkPluginStatistics full;
    bool filled = false;
    if (!Core::withCurrent([&](Core &core) { filled = core.fillSourceStatistics(index, full); }) || !filled)
        return -1;
    copyStatisticsBlock(full, out);
    return 0;
}
