// plugin_health_board.cpp - the latest health statement and the log line
// counts per plugin.
#include "health/plugin_health_board.h"

#include <zelkserver/plugin_health.h>
#include <zelkserver/plugin_log.h>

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

std::size_t levelPlace(int level)
{
    return level >= ZELK_LOG_ERROR && level <= ZELK_LOG_DEBUG ? std::size_t(level) : std::size_t(ZELK_LOG_INFO);
}

} // namespace

PluginHealthBoard::Entry *PluginHealthBoard::entryOf(uint32_t pluginId)
{
    auto found = entries.find(pluginId);
    if (found != entries.end())
        return &found->second;
    if (entries.size() >= MAX_PLUGINS)
        return nullptr;
    return &entries.emplace(pluginId, Entry{}).first->second;
}

bool PluginHealthBoard::report(uint32_t pluginId, int state, const char *reason)
{
    const int kept = knownState(state);
    std::string text = keptReason(reason);
    const std::lock_guard<std::mutex> lock(mutex);
    Entry *entry = entryOf(pluginId);
    if (entry == nullptr)
        return false;
    // A plugin that never spoke counts as ok without a reason: saying so
    // first is kept, but is no change.
    if (!entry->statement)
        entry->statement = HealthStatement{};
    HealthStatement &statement = *entry->statement;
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
    const auto found = entries.find(pluginId);
    return found != entries.end() ? found->second.statement : std::nullopt;
}

void PluginHealthBoard::countLogLine(uint32_t pluginId, bool attributed, int level)
{
    const std::lock_guard<std::mutex> lock(mutex);
    Entry *entry = attributed ? entryOf(pluginId) : nullptr;
    ++(entry != nullptr ? entry->lines : serverLines)[levelPlace(level)];
}

LogLineCounts PluginHealthBoard::logLines(uint32_t pluginId) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(pluginId);
    return found != entries.end() ? found->second.lines : LogLineCounts{};
}

LogLineCounts PluginHealthBoard::serverLogLines() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return serverLines;
}

void PluginHealthBoard::clear()
{
    const std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    serverLines = {};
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

const char *logLevelName(std::size_t level)
{
    static const char *const names[] = {"error", "warning", "info", "debug"};
    return level < 4 ? names[level] : "info";
}
