// core.h - the Core: state of the message bus and its start and stop sequence.
//
// One Core exists per process. Plugins reach it through PostFunction, which
// forwards to the current core (the only process-wide state of the bus).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include <wx/filename.h>
#include <wx/string.h>

#include "core/delivery.h"
#include "core/holder_registry.h"
#include "core/message.h"
#include "core/message_queue.h"
#include "core/payload_heap.h"
#include "core/reply_waiters.h"
#include "core/statistics.h"
#include "core/stream_admissions.h"
#include "pluginhost/plugin_table.h"
#include "statistics/locked_counts.h"
#include "statistics/statistics_board.h"
#include "supervision/host_probe.h"
#include "threads/sync.h"

class TiXmlDocument;
class EventHandlerThread;
class SchedulerThread;
class StopWatcher;
class StopWait;
struct DeliveryWatch;

// The post function handed to every plugin in its LoadContext. Forwards to the
// current core; with no current core it writes status -1 and returns 0.
extern "C" int32_t PostFunction(const Message *message, PostResult *result);

class Core {
public:
    explicit Core(const wxFileName &exeFileName);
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

    // The one entry to the bus (posting.cpp). Writes result->status, returns 0.
    int32_t postMessage(const Message *message, PostResult *result);

    // Core notices (notices.cpp): posted with CORE_ID as the source.
    void postDocument(const TiXmlDocument &document, uint32_t flags);
    int32_t postText(const wxString &text);

    // Plugin host stages (pluginhost/).
    bool LoadPlugins();
    bool OpenPlugins();
    void ClosePlugins();
    void UnloadPlugins();

    // Throttling state and its setting file (supervision/throttling.cpp).
    bool ReadThrottlingSetting();
    void WriteThrottlingSetting(bool enabled);
    void PostThrottlingState(time_t time);
    void UpdateThrottling(bool low, time_t now);

    // Delivers everything queued (delivery.cpp); the delivery thread's work.
    void deliverQueued();

    // Diagnostics (diagnostics/).
    // Logs the statistics block: bus counters, then one line per plugin.
    void ReportStatistics();
    // Logs, per plugin, the payloads it still keeps (after the Close pass).
    void ReportKeptPayloads();
    // Scheduler cycle: warns about a delivery call that has lasted 5 s,
    // 10 s, 20 s... and says when it returns; samples the time inside calls
    // and the queue depth.
    void WatchDelivery(DeliveryWatch &watch);
    // The file name of the plugin with this ID; while a Load runs and no
    // loaded plugin has it, the file being loaded; else empty.
    wxString pluginName(uint32_t pluginId);
    // A plugin's line for the log (zelkserver_log).
    void LogForPlugin(uint32_t pluginId, int level, const char *text);
    BusStatistics &busStatistics() { return statistics; }

    // Statistics (statistics/). Counts every number of the bus block under
    // the bus's locks (readHost: the allocator and RAM too); only for the
    // statistics report and the scheduler's sample.
    LockedCounts CountStatistics(bool readHost);
    // Scheduler cycle (and once at start, before the scheduler runs): the
    // locked numbers and each row's kept payloads, for the blocks plugins read.
    void SampleStatistics();
    // Fills the blocks: from exact when given, else from the sample and the
    // live counters, taking no lock of the bus. FillPluginStatistics is false
    // for an index past the unattributed row.
    void FillStatistics(ZelkStatistics &block, const LockedCounts *exact);
    bool FillPluginStatistics(uint32_t index, ZelkPluginStatistics &block, const LockedCounts *exact);
    StatisticsBoard &statisticsBoard() { return board; }
    // Loading: the file whose Load is running ("" when none).
    void noteLoading(const wxString &fileName);

    PluginTable &pluginTable() { return plugins; }
    const wxFileName &executable() const { return exeFileName; }
    bool isThrottling() const { return throttling.load(std::memory_order_relaxed); }
    void setThrottling(bool low) { throttling.store(low, std::memory_order_relaxed); }
    time_t lastLowMemory() const { return lastLowMemoryTime; }
    PayloadHeap &payloads() { return payloadHeap; }
    // The heap shared with whatever must outlive the core: a call thread
    // frees its copy through the heap that made it, even after the core.
    const std::shared_ptr<PayloadHeap> &sharedPayloads() const { return heapOwner; }
    HostProbe &hostProbe() { return probe; }

    // Where the settings file lives; relative, so in the working directory.
    wxString settingsFile = "core.xml";
    // Where LoadPlugins looks: "plugins" beside the executable unless the
    // application names another directory before Start.
    wxString pluginDirectory;

private:
    friend class EventHandlerThread;
    friend class SchedulerThread;

    void StartEventHandlerThread();
    void StartSchedulerThread();
    void StopSchedulerThread();
    void StopEventHandlerThread();
    void DrainQueue();
    void wakeDelivery() { queueTrigger.post(); }
    // Posting by kind (posting.cpp); each returns the post status.
    int32_t postRelease(const Message &release);
    int32_t postSourced(const Message &posted);
    int32_t postRequest(const Message &request);
    // Hands one queued message to its receivers (delivery.cpp).
    void deliverOne(const Message &message);
    // A reply post has waited 5 s for the previous reply of its request.
    void ReportBlockedReply(uint32_t requestId, uint32_t replierId, const void *inFlight);
    // What the delivery thread is inside now, for log lines ("" when idle).
    wxString describeCurrentCall();
    // Says every 5 s what the stop waits for, while scope lives.
    StopWait watchStop(std::function<wxString()> what);
    const DeliveryRoute *routeFor(const Message &message, uint32_t matchValue);
    void deliverTo(std::size_t index, Delivery how, const Message &message, uint64_t sequence);

    // queueTrigger wakes the delivery thread. It lives as long as the core,
    // so a late post after Stop never finds it gone. After each round the
    // delivery thread looks for the next post for DELIVERY_LOOK_US before it
    // sleeps: a wake-up from the kernel costs tens of microseconds here, so
    // a stream of up to 1 / DELIVERY_LOOK_US messages a second is delivered
    // without one, for the price of a busy delivery thread while it flows.
    // An idle bus sleeps.
    static constexpr int DELIVERY_LOOK_US = 250;
    zelk::Trigger queueTrigger{DELIVERY_LOOK_US};
    PluginTable plugins;
    std::unique_ptr<EventHandlerThread> eventHandlerThread;
    std::unique_ptr<SchedulerThread> schedulerThread;
    MessageQueue messageQueue;
    HolderRegistry holders;
    StreamAdmissions admissions;
    ReplyWaiters replyWaiters;
    const std::shared_ptr<PayloadHeap> heapOwner = std::make_shared<PayloadHeap>();
    PayloadHeap &payloadHeap = *heapOwner;
    wxFileName exeFileName;
    std::atomic<bool> throttling{false};
    time_t lastLowMemoryTime = 0;
    HostProbe probe;
    BusStatistics statistics;
    StatisticsBoard board;
    CurrentCall currentCall;
    // The file whose Load runs now (loading thread writes, log reads).
    std::mutex loadingMutex;
    wxString loadingFile;
    std::unique_ptr<StopWatcher> stopWatcher; // while Stop runs
    DeliveryRoute deliveryRoute; // delivery thread only (delivery.cpp)
};
