// plugin_health_board.h - the latest health each plugin has stated
// (zelkserver_plugin_health), kept by plugin ID.
//
// Any thread may report, at any time the core exists; readers take a copy.
// One small mutex of its own guards the states: no lock of the bus is taken,
// and a report never waits for delivery.
#pragma once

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
    // Forgets every statement (a new start of the core).
    void clear();

private:
    mutable std::mutex mutex;
    std::map<uint32_t, HealthStatement> statements;
};

// The state's name as shown in logs and pages: "ok", "degraded", "failed".
const char *healthStateName(int state);
