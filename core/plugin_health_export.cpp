// plugin_health_export.cpp - zelkserver_plugin_health, zelkserver_readiness
// and zelkserver_plugin_health_of, exported by the server executable to its
// plugins (include/zelkserver/plugin_health.h).
//
// Alone in their file, as zelkserver_log is: the executable pulls them in by
// name, and nothing else that links the core (tests, the benchmark, the
// inspection tool with its own stubs) gets them. None takes a lock of the
// bus: the health board has its own, the rows are the published ones.
#include <zelkserver/plugin_health.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/bus.h"
#include "core/core.h"
#include "statistics/statistics_board.h"
#include "health/plugin_health_board.h"
#include "health/readiness.h"

namespace {

// The reasons as the block holds them: whole lines while they fit.
void fillReasons(const Readiness &readiness, ZelkReadiness &block)
{
    std::string text;
    for (const std::string &reason : readiness.reasons)
        if (text.size() + reason.size() + 1 < sizeof block.reasons)
            text += reason + "\n";
    std::memcpy(block.reasons, text.c_str(), text.size() + 1);
    block.ready = readiness.ready ? 1 : 0;
    block.reasonCount = uint32_t(readiness.reasons.size());
}

} // namespace

extern "C" __attribute__((visibility("default"))) void zelkserver_plugin_health(uint32_t pluginId, int state,
                                                                               const char *reason)
{
    Core::withCurrent([&](Core &core) { core.reportPluginHealth(pluginId, state, reason); });
}

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_readiness(ZelkReadiness *out)
{
    constexpr uint32_t HEAD = offsetof(ZelkReadiness, reasons);
    if (out == nullptr || out->size < HEAD)
        return -1;
    ZelkReadiness full = zelk_readiness_block();
    if (!Core::withCurrent([&](Core &core) { fillReasons(core.readiness(), full); }))
        return -1;
    const uint32_t filled = std::min<uint32_t>(out->size, sizeof full);
    std::memcpy(out, &full, filled);
    out->size = filled;
    // A shorter block still ends its text.
    if (filled > HEAD)
        reinterpret_cast<char *>(out)[filled - 1] = '\0';
    return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_plugin_health_of(uint32_t index, char *reason,
                                                                                     uint32_t reasonBytes)
{
    int32_t state = -1;
    std::string text;
    Core::withCurrent([&](Core &core) {
        const PublishedRows *rows = core.bus().statisticsBoard().rows();
        if (rows == nullptr || index >= rows->size())
            return;
        const std::optional<HealthStatement> latest = core.health().latest((*rows)[index].id);
        state = latest ? latest->state : ZELK_HEALTH_OK;
        text = latest ? latest->reason : std::string();
    });
    if (state >= 0 && reason != nullptr && reasonBytes > 0) {
        const std::size_t length = std::min<std::size_t>(text.size(), reasonBytes - 1);
        std::memcpy(reason, text.data(), length);
        reason[length] = '\0';
    }
    return state;
}
