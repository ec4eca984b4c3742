// statistics_export.cpp - zelkserver_statistics and zelkserver_plugin_statistics,
// exported by the server executable to its plugins (include/zelkserver/plugin_statistics.h).
//
// Alone in its file, as zelkserver_log is: the executable pulls it in by
// name, and nothing else that links the core (tests, the benchmark, tools
// with their own stubs) gets it. Neither call takes a lock of the bus: the
// blocks come from the scheduler's sample and the live counters.
#include <zelkserver/plugin_statistics.h>

#include "core/core.h"
#include "diagnostics/diagnostics.h"
#include "plugin_rules/statistics_copy.h"

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_statistics(ZelkStatistics *out)
{
    if (out == nullptr || out->size < STATISTICS_SIZE_WORDS)
        return -1;
    ZelkStatistics full;
    if (!Core::withCurrent([&](Core &core) { core.diagnostics().fillStatistics(full, nullptr); }))
        return -1;
    copyStatisticsBlock(full, out);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_plugin_statistics(uint32_t index,
                                                                                      ZelkPluginStatistics *out)
{
    if (out == nullptr || out->size < STATISTICS_SIZE_WORDS)
        return -1;
    ZelkPluginStatistics full;
    bool filled = false;
    if (!Core::withCurrent([&](Core &core) { filled = core.diagnostics().fillPluginStatistics(index, full, nullptr); }) ||
        !filled)
        return -1;
    copyStatisticsBlock(full, out);
    return 0;
}
