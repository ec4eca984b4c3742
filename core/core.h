// core.h - the Core: the server's parts put together, and its start and stop
// sequence.
//
// One Core exists per process. It makes the four parts and connects them:
//   Bus          core/bus.h                 posting, queue, delivery, holders
//   PluginHost   pluginhost/plugin_host.h   the plugin table and its stages
//   Supervision  supervision/supervision.h  clock, memory, throttling
//   Diagnostics  diagnostics/diagnostics.h  watchdog, statistics, stop reports
// Each part owns its state and reaches the others only through the small
// interface it declares (its port), which the Core answers. Plugins reach the
// bus through PostFunction, which forwards to the current core
// (core/current_core.h; the only process-wide state of the server).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include <zelkserver/message.h>
#include <zelkserver/plugin_statistics.h>
#include "core/server_options.h"

class Bus;
struct BusResidue;
class Diagnostics;
struct LockedCounts;
class EventHandlerThread;
class PayloadHeap;
class PluginHealthBoard;
struct Readiness;
class PluginHost;
class SchedulerThread;
class Supervision;
class TiXmlDocument;

// The post function handed to every plugin in its LoadContext. Forwards to the
// current core; with no current core it writes status -1 and returns 0.
extern "C" int32_t PostFunction(const Message *message, PostResult *result);

class Core {
public:
    explicit Core(const wxFileName &exeFileName, const ServerOptions &options = ServerOptions());
    ~Core();
    // Runs use with the core plugins post to and log through, as a post
    // under way; false when there is none.
    static bool withCurrent(const std::function<void(Core &)> &use);
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Loads and opens the plugins, starts delivery and supervision. Always true.
    bool Start();
    // Stops both threads, closes and unloads the plugins, frees what is queued.
    void Stop();

    // The one entry to the bus. Writes result->status, returns 0.
    int32_t postMessage(const Message *message, PostResult *result);
    // Core notices: posted with CORE_ID as the source.
    void postDocument(const TiXmlDocument &document, uint32_t flags);
    int32_t postText(const wxString &text);

    // The plugin host's stages.
    bool LoadPlugins();
    bool OpenPlugins();
    void ClosePlugins();
    void UnloadPlugins();

    // Delivers everything queued; the delivery thread's work.
    void deliverQueued();

    // Reuse of one core from a clean start (the fuzz targets); the bus's
    // (core/bus.h).
    BusResidue residue();
    bool forgetRequestsAndAdmissions();

    // Throttling state and its setting file (supervision).
    bool ReadThrottlingSetting();
    void UpdateThrottling(bool low, time_t now);

    // The operator's reload (SIGHUP): posts ZELK_TEXT_RELOAD to every plugin
    // and waits up to wait for its delivery (reload/core_reload.cpp).
    struct Reloaded {
        bool delivered = false;          // false: still queued after wait
        std::vector<std::string> said;   // "plugin: what it did", per reload line
    };
    Reloaded reload(std::chrono::milliseconds wait);

    // Diagnostics: the statistics block (SIGUSR1), and a plugin's log line.
    void reportStatistics();
    void logForPlugin(const void *caller, uint32_t pluginId, int level, const char *text);
    // A plugin's health statement (zelkserver_plugin_health): kept as its
    // latest, and logged when it changes. Ignored for an ID no loaded plugin
    // (nor the plugin whose Load runs) has.
    void reportPluginHealth(uint32_t pluginId, int state, const char *reason);
    // A named source of a loaded plugin: its bus ID, 0 when refused.
    uint32_t registerSource(uint32_t pluginId, const char *name);
    // Registered source index as a statistics row; false past the last.
    bool fillSourceStatistics(uint32_t index, ZelkPluginStatistics &block);
    // Any thread: whether the server is ready, and why not
    // (health/readiness.h): from the refusals at Load, the published rows
    // and the health board.
    Readiness readiness();

    // Every number of the statistics block now, counted under the bus's
    // locks (readHost: the allocator and RAM too); for the statistics report
    // and the scheduler's sample.
    LockedCounts countStatistics(bool readHost);

    // The parts, for the application and for tests.
    Bus &bus() { return *busPart; }
    PluginHost &pluginHost() { return *hostPart; }
    Supervision &supervision() { return *supervisionPart; }
    Diagnostics &diagnostics() { return *diagnosticsPart; }
    PluginHealthBoard &health() { return *healthBoard; }
    const ServerOptions &options() const { return settings; }

private:
    class Ports; // the parts' ports, answered by the core (core.cpp)

    void StartEventHandlerThread();
    void StartSchedulerThread();
    void StopSchedulerThread();
    void StopEventHandlerThread();
    void reportKeptPayloads();
    // Keeps the parts for the rest of the process: a post outlived the
    // teardown's grace period inside them.
    void leavePartsAlive();

    const ServerOptions settings;
    // Shared with the call threads, which may outlive the core.
    const std::shared_ptr<PayloadHeap> heap;
    std::unique_ptr<Ports> ports;
    std::unique_ptr<PluginHost> hostPart;
    std::unique_ptr<Supervision> supervisionPart;
    std::unique_ptr<Bus> busPart;
    std::unique_ptr<Diagnostics> diagnosticsPart;
    std::unique_ptr<PluginHealthBoard> healthBoard;
    // Every Open has returned / the stop has begun: readiness's phase.
    std::atomic<bool> opened{false};
    std::atomic<bool> stopping{false};
    std::unique_ptr<EventHandlerThread> eventHandlerThread;
    std::unique_ptr<SchedulerThread> schedulerThread;
};
