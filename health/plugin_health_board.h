// plugin_health_board.h - the latest health each plugin has stated
// (zelkserver_plugin_health) and the lines it has logged (zelkserver_log),
// kept by plugin ID.
//
// Any thread may report or count, at any time the core exists; readers take
// a copy. One small mutex of its own guards the board: no lock of the bus is
// taken, and a report never waits for delivery.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// One plugin's latest statement.
struct HealthStatement {
    int state = 0;        // ZELK_HEALTH_OK, _DEGRADED or _FAILED
    std::string reason;   // cut to fit, line breaks made spaces; "" for none
    uint64_t changes = 0; // statements that changed the state or the reason
};

// Lines logged, by level: ZELK_LOG_ERROR, _WARNING, _INFO, _DEBUG.
using LogLineCounts = std::array<uint64_t, 4>;

class PluginHealthBoard {
public:
    // At most this many plugin IDs are kept: a plugin that reports under
    // made-up IDs cannot grow the board without bound.
    static constexpr std::size_t MAX_PLUGINS = 1024;

    // Keeps the statement as the plugin's latest. A state outside the three
    // is taken as failed. True when the state or the reason changed (and was
    // kept).
    bool report(uint32_t pluginId, int state, const char *reason);
    // The plugin's latest statement; none when it never made one.
    std::optional<HealthStatement> latest(uint32_t pluginId) const;

    // A line logged through zelkserver_log at level (any other level counts
    // as info). attributed false: no plugin has the ID, and the line counts
    // as the server's.
    void countLogLine(uint32_t pluginId, bool attributed, int level);
    LogLineCounts logLines(uint32_t pluginId) const;
    LogLineCounts serverLogLines() const;

    // Forgets everything (a new start of the core).
    void clear();

private:
    struct Entry {
        std::optional<HealthStatement> statement;
        LogLineCounts lines{};
    };
    // The plugin's entry, made when there is room; null when there is none.
    Entry *entryOf(uint32_t pluginId);

    mutable std::mutex mutex;
    std::map<uint32_t, Entry> entries;
    LogLineCounts serverLines{};
};

// The state's name as shown in logs and pages: "ok", "degraded", "failed".
const char *healthStateName(int state);
// The level's name as the metrics label it: "error", "warning", "info", "debug".
const char *logLevelName(std::size_t level);
