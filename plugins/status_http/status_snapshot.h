// status_snapshot.h - the server's numbers at one moment, as the endpoint
// shows them, and the health rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zelkserver/plugin_health.h>
#include <zelkserver/plugin_statistics.h>

// Everything one answer shows, read through the server's exported
// statistics calls (which take no lock of the bus).
struct StatusSnapshot {
    // False when the server offers no statistics (an older server, or none
    // running): then only the endpoint's own facts are shown.
    bool available = false;
    ZelkStatistics bus = zelk_statistics_block();
    std::vector<ZelkPluginStatistics> plugins; // table order
    ZelkPluginStatistics unattributed = zelk_plugin_statistics_block();
    bool haveUnattributed = false;
    std::vector<ZelkQuarantinedPlugin> quarantined; // not loaded at this start, in load order
    int64_t takenAtMs = 0; // wall clock, ms since 1970
    // Readiness, when the server says it (zelkserver_readiness).
    bool readinessKnown = false;
    bool ready = false;
    std::vector<std::string> notReadyReasons;
    // Each plugin row's latest health, in the order of plugins.
    struct PluginHealth {
        int state = ZELK_HEALTH_OK;
        std::string reason;
    };
    std::vector<PluginHealth> health;
};

StatusSnapshot takeSnapshot();

// Whether a counter (by its table entry) lies within what the server filled.
bool filled(const void *block, const ZelkCounterInfo &counter);

// "0x0001000A": IDs as the server's log lines write them.
std::string idText(uint32_t id);

// The delivery thread's call in progress, when there is one.
struct CurrentCallView {
    bool active = false;
    std::string plugin; // its file name
    uint32_t id = 0;
    const char *entry = ""; // "Write" or "IOCTL"
    double seconds = 0;
};
CurrentCallView currentCallOf(const StatusSnapshot &snapshot);

// The bus is healthy while its one delivery thread moves: unhealthy while
// it has been inside one plugin call for the hang watchdog's first threshold
// or longer, or when the server's statistics cannot be read.
struct Health {
    bool ok = true;
    std::string reason; // "ok", or why not
};
Health healthOf(const StatusSnapshot &snapshot);

// Ready as the server says it (see plugin_health.h): the reasons, one a
// line, when not. A server that cannot say is not ready.
struct ReadyView {
    bool ready = false;
    std::vector<std::string> reasons;
};
ReadyView readinessOf(const StatusSnapshot &snapshot);

