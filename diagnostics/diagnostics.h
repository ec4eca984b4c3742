// diagnostics.h - diagnostics: what the server says about itself, in its log
// and to plugins.
//
// The watchdog on the delivery thread's current call, the statistics block
// (logged, and filled for plugins' zelkserver_statistics calls), the
// payloads plugins keep after their Close, the reports of a stop that waits,
// and plugins' own log lines. It owns the watchdog's memory and the stop
// watcher while a stop runs; it reads the bus's counters, statistics board
// and current call, the throttling flag, and the plugin table through
// PluginRows. What it reports of other parts comes to it as plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <atomic>

#include <wx/string.h>

#include "statistics/bus_statistics.h"
#include "statistics/current_call.h"
#include "diagnostics/stop_watch.h"
#include "diagnostics/watchdog.h"
#include "diagnostics/reload_report.h"

class BusStatistics;
class CurrentCall;
class PluginHealthBoard;
class PluginRows;
class StatisticsBoard;
struct ZelkPluginStatistics;
struct ZelkStatistics;

// Payloads one holder keeps, and their bytes.
struct KeptPayloads {
    uint64_t payloads = 0;
    uint64_t bytes = 0;
};

// What the statistics block says of the parts diagnostics does not read
// itself, gathered by the core when the block is asked for.
struct StatisticsReading {
    std::map<uint32_t, KeptPayloads> keptByHolder;
    uint64_t admissionsOpen = 0;
    uint64_t requestsOpen = 0;
    int repliesWaiting = 0;
    bool throttling = false;
    bool allocatedKnown = false;
    uint64_t allocated = 0;
    uint64_t memoryThreshold = 0;
};

// Every number of the bus block at one moment, with the payloads each holder
// keeps: counted for the statistics report and the scheduler's sample, never
// for a plugin's call.
struct LockedCounts {
    BusCounts bus;
    bool allocatedKnown = false;             // allocatedBytes could be read
    std::map<uint32_t, KeptPayloads> kept;   // by holder ID
};

class Diagnostics {
public:
    struct Settings {
        std::chrono::seconds hangThreshold; // first warning about a delivery call
        std::chrono::seconds stopReportEvery;
        std::chrono::milliseconds stopTimeout; // 0: none; no extension asked past it
        std::chrono::milliseconds cycle; // the scheduler's, the depth's sampling
        bool verbose;                     // plugins' debug lines are logged
    };

    Diagnostics(PluginRows &rows, const CurrentCall &currentCall, BusStatistics &statistics, StatisticsBoard &board,
                const std::atomic<bool> &throttling, PluginHealthBoard &health, Settings settings);
    ~Diagnostics();
    Diagnostics(const Diagnostics &) = delete;
    Diagnostics &operator=(const Diagnostics &) = delete;

    // The core starts: the uptime counts from now, the watchdog starts over.
    void started();

    // Scheduler cycle: warns about a delivery call that has lasted the hang
    // threshold, twice that, four times... and says when it returns; samples
    // the time inside calls and the queue depth.
    void watchDelivery();
    // What the delivery thread is inside now, for log lines ("" when idle).
    wxString describeCurrentCall();
    // The call the watchdog watches, as of its last look.
    const DeliveryWatch &watching() const { return watchdog.watching(); }
    // A reply post has waited waitedMs for the previous reply of its request,
    // which these holders keep.
    void reportBlockedReply(uint32_t requestId, uint32_t replierId, const std::vector<uint32_t> &holders,
                            int waitedMs);

    // The bus block's numbers now, from the counters and what reading says.
    LockedCounts countStatistics(const StatisticsReading &reading);
    // Scheduler cycle (and once at start): the sample the blocks plugins
    // read are filled from, with each row's kept payloads.
    void sampleStatistics(const LockedCounts &now);
    // Fills the blocks: from exact when given, else from the sample and the
    // live counters, taking no lock of the bus. fillPluginStatistics is false
    // for an index past the unattributed row.
    void fillStatistics(ZelkStatistics &block, const LockedCounts *exact);
    bool fillPluginStatistics(uint32_t index, ZelkPluginStatistics &block, const LockedCounts *exact);
    // The quarantined plugin at index (zelkserver_quarantined_plugin); false
    // past the last.
    bool fillQuarantinedPlugin(uint32_t index, ZelkQuarantinedPlugin &block);

    // Logs the statistics block: bus counters, then one line per plugin.
    void reportStatistics(const LockedCounts &now);
    // Logs, per plugin, the payloads it still keeps (after the Close pass).
    void reportKeptPayloads(const std::map<uint32_t, KeptPayloads> &kept);

    // A plugin's line for the log (zelkserver_log), from code at caller,
    // counted by level for the plugin (for none when no plugin has the ID).
    void logForPlugin(const void *caller, uint32_t pluginId, int level, const char *text);
    // The plugins' "reload: " lines while a reload is under way.
    ReloadReport &reloadReport() { return reloadLines; }

    // The stop sequence begins and ends; in between, watchStop scopes are
    // reported while they last.
    void stopBegins();
    void stopEnds();
    StopWait watchStop(std::function<wxString()> what);
    // The stop's wait for the delivery thread: each report says how many
    // messages are still queued and how many went in the last period, or,
    // when one call has lasted the whole period, which call and how long.
    StopWait watchDeliveryStop();

private:
    struct DrainLook; // the delivery wait as of the previous report
    wxString describeDrain(DrainLook &last);

    PluginRows &rows;
    const CurrentCall &currentCall;
    BusStatistics &statistics;
    StatisticsBoard &board;
    const std::atomic<bool> &throttling;
    PluginHealthBoard &health; // log line counts and health, for the rows
    const Settings settings;
    Watchdog watchdog;
    std::unique_ptr<StopWatcher> stopWatcher; // while the stop runs
    ReloadReport reloadLines;
};
