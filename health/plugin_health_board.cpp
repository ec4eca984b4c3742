// plugin_health_board.cpp - the latest health statement per plugin.
#include "health/plugin_health_board.h"

#include <zelkserver/plugin_health.h>

namespace {

int knownState(int state)
{
    return state == ZELK_HEALTH_OK || state == ZELK_HEALTH_DEGRADED ? state : ZELK_HEALTH_FAILED;
}

// The reason as kept: cut to the header's size, one line.
std::string keptReason(const char *reason)
{
    std::string kept;
    if (reason == nullptr)
        return kept;
    for (const char *c = reason; *c != '\0' && kept.size() < ZELK_HEALTH_REASON_BYTES - 1; ++c)
        kept += (*c == '\n' || *c == '\r') ? ' ' : *c;
    return kept;
}

} // namespace

bool PluginHealthBoard::report(uint32_t pluginId, int state, const char *reason)
{
    const int kept = knownState(state);
    std::string text = keptReason(reason);
    const std::lock_guard<std::mutex> lock(mutex);
    auto found = statements.find(pluginId);
    if (found == statements.end()) {
        if (statements.size() >= MAX_PLUGINS)
            return false;
        // A plugin that never spoke counts as ok without a reason: saying
        // so first is kept, but is no change.
        found = statements.emplace(pluginId, HealthStatement{}).first;
    }
    HealthStatement &statement = found->second;
    if (statement.state == kept && statement.reason == text)
        return false;
    statement.state = kept;
    statement.reason = std::move(text);
    ++statement.changes;
    return true;
}

std::optional<HealthStatement> PluginHealthBoard::latest(uint32_t pluginId) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = statements.find(pluginId);
    if (found == statements.end())
        return std::nullopt;
    return found->second;
}

void PluginHealthBoard::clear()
{
    const std::lock_guard<std::mutex> lock(mutex);
    statements.clear();
}

const char *healthStateName(int state)
{
    switch (state) {
    case ZELK_HEALTH_OK:
        return "ok";
    case ZELK_HEALTH_DEGRADED:
        return "degraded";
    default:
        return "failed";
    }
}
