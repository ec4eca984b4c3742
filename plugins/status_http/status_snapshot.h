// status_snapshot.h - the server's numbers at one moment, as the endpoint
// shows them, and the health rule.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <zelkserver/plugin_health.h>
#include <zelkserver/plugin_statistics.h>

#include "camera_board.h"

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
    // The sources plugins registered by name (one per camera), in the order
    // of registration; empty on a server without them.
    std::vector<ZelkPluginStatistics> sources;
    // One per registered source, filled by the endpoint from its camera
    // board (camera_board.h), not by takeSnapshot().
    std::vector<CameraView> cameras;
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

// The server's scheduler thread samples the bus at every cycle (the block's
// sampleNumber grows every 100 ms): a number that stands still means that
// thread is held up (it also pings the service manager's watchdog). Any
// thread may ask; nowMs is a monotonic clock's.
class CycleWatch {
public:
    // How long the snapshot's sample number has stood still, as far as the
    // looks of this watch saw it move (0 at the first look).
    int64_t standingMs(const StatusSnapshot &snapshot, int64_t nowMs);

private:
    std::mutex mutex;
    bool seen = false;
    uint64_t number = 0;
    int64_t sinceMs = 0;
};

// The bus is healthy while its one delivery thread and the scheduler
// thread move: unhealthy while the delivery thread has been inside one
// plugin call for the hang watchdog's first threshold or longer, while the
// scheduler's sample has stood still that long (cycleStandingMs), or when
// the server's statistics cannot be read.
struct Health {
    bool ok = true;
    std::string reason; // "ok", or why not
};
Health healthOf(const StatusSnapshot &snapshot, int64_t cycleStandingMs = 0);

// Ready as the server says it (see plugin_health.h): the reasons, one a
// line, when not. A server that cannot say is not ready.
struct ReadyView {
    bool ready = false;
    std::vector<std::string> reasons;
};
ReadyView readinessOf(const StatusSnapshot &snapshot);

