// statistics_export.cpp - zelkserver_statistics, zelkserver_plugin_statistics and
// zelkserver_quarantined_plugin, exported by the server executable to its
// plugins (include/zelkserver/plugin_statistics.h).
//
// Alone in its file, as zelkserver_log is: the executable pulls it in by
// name, and nothing else that links the core (tests, the benchmark, tools
// with their own stubs) gets it. No call takes a lock of the bus: the
// blocks come from the scheduler's sample, the live counters and the rows
// published at start.
#include <zelkserver/plugin_statistics.h>

#include "core/core.h"
#include "diagnostics/diagnostics.h"
#include "plugin_rules/statistics_copy.h"

namespace {

// Fills a whole block with fill(core, block) (false: nothing to fill) and
// copies as much of it as the caller's size word asks for.
template <class Block, class Fill> int32_t answerWith(Block *out, Fill fill)
{
    if (out == nullptr || out->size < STATISTICS_SIZE_WORDS)
        return -1;
    Block full;
    bool filled = false;
    if (!Core::withCurrent([&](Core &core) { filled = fill(core.diagnostics(), full); }) || !filled)
        return -1;
    copyStatisticsBlock(full, out);
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_statistics(ZelkStatistics *out)
{
    return answerWith(out, [](Diagnostics &diagnostics, ZelkStatistics &full) {
        diagnostics.fillStatistics(full, nullptr);
        return true;
    });
}

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_plugin_statistics(uint32_t index,
                                                                                      ZelkPluginStatistics *out)
{
    return answerWith(out, [index](Diagnostics &diagnostics, ZelkPluginStatistics &full) {
        return diagnostics.fillPluginStatistics(index, full, nullptr);
    });
}

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_quarantined_plugin(uint32_t index,
                                                                                       ZelkQuarantinedPlugin *out)
{
    return answerWith(out, [index](Diagnostics &diagnostics, ZelkQuarantinedPlugin &full) {
        return diagnostics.fillQuarantinedPlugin(index, full);
    });
}
