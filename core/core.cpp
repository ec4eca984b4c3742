// core.cpp - the Core: its parts, their ports, and the start and stop sequence.
#include "core/core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <new>

#include <wx/log.h>

#include <zelkserver/plugin_health.h>

#include "core/bus.h"
#include "core/current_core.h"
#include "core/delivery.h"
#include "diagnostics/diagnostics.h"
#include "health/plugin_health_board.h"
#include "health/readiness.h"
#include "pluginhost/host_port.h"
#include "plugin_rules/load_rules.h"
#include "pluginhost/plugin_host.h"
#include "supervision/scheduler.h"
#include "supervision/supervision.h"
#include "supervision/supervision_port.h"

namespace {

// Set by the constructor, cleared by the destructor.
CurrentCore currentCore;

// Waits for a thread's finished flag in steps of poll, without limit.
void waitUntilFinished(const zelk::Thread &thread, std::chrono::milliseconds poll)
{
    while (!thread.finished())
        zelk::sleepMs(int(poll.count()));
}

// The same until deadline; false when the thread had not finished by then.
bool waitUntilFinished(const zelk::Thread &thread, std::chrono::milliseconds poll,
                       std::chrono::steady_clock::time_point deadline)
{
    while (!thread.finished()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        zelk::sleepMs(int(std::min<std::chrono::milliseconds>(
                                poll, std::chrono::ceil<std::chrono::milliseconds>(left))
                                .count()));
    }
    return true;
}

// Where the plugins are loaded from: the directory the options name, else
// "plugins" in the home they name, else "plugins" beside the executable.
wxString pluginDirectoryFor(const wxFileName &exeFileName, const ServerOptions &options)
{
    if (!options.pluginDir.empty())
        return options.pluginDir;
    if (!options.home.empty())
        return options.home + "/plugins";
    return pluginDirectoryBeside(exeFileName);
}

// The payloads each holder keeps, as diagnostics reports them.
std::map<uint32_t, KeptPayloads> keptPayloads(HolderRegistry &holders)
{
    std::map<uint32_t, KeptPayloads> kept;
    for (const auto &[holder, entry] : holders.keptByHolder())
        kept[holder] = KeptPayloads{entry.payloads, entry.bytes};
    return kept;
}

} // namespace

extern "C" int32_t PostFunction(const Message *message, PostResult *result)
{
    if (!currentCore.withCore([&](Core &core) { core.bus().postMessage(message, result); }))
        result->status = POST_NO_MEMORY;
    return 0;
}

bool Core::withCurrent(const std::function<void(Core &)> &use)
{
    return currentCore.withCore(use);
}

// What each part asks of the others, answered with the parts the core holds.
class Core::Ports final : public PluginHostPort, public SupervisionPort {
public:
    explicit Ports(Core &core) : core(core) {}

    LoadContext loadContext() override
    {
        return LoadContext{sizeof(LoadContext), LOAD_CONTEXT_VERSION, &core, &PostFunction};
    }
    void postDocument(const TiXmlDocument &document, uint32_t flags) override
    {
        core.bus().postDocument(document, flags);
    }
    StopWait watchStop(std::function<wxString()> what) override
    {
        return core.diagnostics().watchStop(std::move(what));
    }
    int32_t postText(const wxString &text) override { return core.bus().postText(text); }
    std::size_t startReadCalls() override { return core.pluginHost().startReadCalls(); }
    DeliveryLook watchCycle() override
    {
        core.diagnostics().sampleStatistics(core.countStatistics(false));
        core.diagnostics().watchDelivery();
        const DeliveryWatch &watch = core.diagnostics().watching();
        const bool inCall = watch.call != 0;
        return DeliveryLook{watch.lastCycleMs, inCall ? watch.lastCycleMs - watch.firstSeenMs : 0,
                            inCall && watch.warned};
    }
    wxString describeCurrentCall() override { return core.diagnostics().describeCurrentCall(); }
    std::string notReadyReason() override { return readinessSummary(core.readiness()); }
    void noteMemoryWatch(bool throttlingEnabled, uint64_t threshold) override
    {
        core.bus().statisticsBoard().noteThrottlingEnabled(throttlingEnabled);
        core.bus().statisticsBoard().noteThreshold(threshold);
    }
    void noteAllocated(bool known, uint64_t bytes) override
    {
        core.bus().statisticsBoard().noteAllocated(known, bytes);
    }

private:
    Core &core;
};

Core::Core(const wxFileName &exeFileName, const ServerOptions &options)
    : settings(options), heap(std::make_shared<PayloadHeap>()), ports(std::make_unique<Ports>(*this)),
      healthBoard(std::make_unique<PluginHealthBoard>())
{
    hostPart = std::make_unique<PluginHost>(exeFileName, pluginDirectoryFor(exeFileName, settings), *ports, heap,
                                            PluginHost::Timings{settings.callGracePeriod, settings.unloadSettle},
                                            settings.quarantineFile);
    supervisionPart = std::make_unique<Supervision>(*ports, settings.settingsFile, settings.schedulerCycle);
    busPart = std::make_unique<Bus>(hostPart->table(), supervisionPart->throttling().flag(), heap,
                                    Bus::Timings{settings.deliveryLook, settings.blockedReplyAfter});
    diagnosticsPart = std::make_unique<Diagnostics>(
        *hostPart, busPart->currentCall(), busPart->statistics(), busPart->statisticsBoard(),
        supervisionPart->throttling().flag(), *healthBoard,
        Diagnostics::Settings{settings.hangThreshold, settings.stopReportEvery, settings.stopTimeout,
                              settings.schedulerCycle, settings.verbose});
    // Through the parts, not the core: a post may outlive the core in them.
    busPart->onBlockedReply([bus = busPart.get(), diagnostics = diagnosticsPart.get()](
                                uint32_t requestId, uint32_t replierId, const void *inFlight) {
        diagnostics->reportBlockedReply(requestId, replierId, bus->holderRegistry().holdersOf(inFlight),
                                        bus->replies().longWaitMs());
    });
    currentCore.set(this);
}

Core::~Core()
{
    // Off the bus first: call threads still running after the stop may post
    // until the process ends. Posts already inside are let out before
    // anything they touch goes.
    if (!currentCore.clearAndWait(this, settings.postsGracePeriod)) {
        wxLogWarning("core teardown: %d posts still inside after %d ms", currentCore.postsUnderWay(),
                     int(settings.postsGracePeriod.count()));
        leavePartsAlive();
        return;
    }
    // Messages posted after the stop's drain were never delivered: their bus
    // copies go back here.
    busPart->drainQueue();
}

void Core::leavePartsAlive()
{
    // The process is ending: what a post still inside runs in stays for the
    // rest of it, with what is queued. Held from here, so that leak checkers
    // see it held.
    struct Left {
        std::shared_ptr<PayloadHeap> heap;
        const void *parts[7];
        Left *before;
    };
    static Left *left = nullptr; // teardowns run on the main thread
    const Left kept{heap,
                    {ports.release(), hostPart.release(), supervisionPart.release(), busPart.release(),
                     diagnosticsPart.release(), eventHandlerThread.release(), schedulerThread.release()},
                    left};
    if (Left *held = new (std::nothrow) Left(kept))
        left = held;
}

bool Core::Start()
{
    hostPart->table().clear();
    healthBoard->clear();
    busPart->acceptPosts();
    opened.store(false);
    supervisionPart->throttling().reset();
    diagnosticsPart->started();
    LoadPlugins();
    // The rows are published for the posts plugins make from Open on, and
    // again with what Open gave.
    StatisticsBoard &board = busPart->statisticsBoard();
    board.publish(hostPart->publishedRows());
    stopping.store(false);
    OpenPlugins();
    board.publish(hostPart->publishedRows());
    opened.store(true);
    // The first sample, before the scheduler takes them every cycle.
    diagnosticsPart->sampleStatistics(countStatistics(false));
    StartEventHandlerThread();
    StartSchedulerThread();
    return true;
}

void Core::Stop()
{
    stopping.store(true);
    diagnosticsPart->stopBegins();
    // The drain at stop delivers what was queued when the stop began and no
    // more: a plugin that posts on (from its own thread, from inside the
    // deliveries of the drain, from Close) would otherwise keep the stop
    // going for ever, and a post after delivery has ended would be taken and
    // never delivered. Such posts are refused instead.
    busPart->refusePosts();
    StopSchedulerThread();
    StopEventHandlerThread();
    // Delivery has ended: what it left queued is never delivered. Its
    // payloads go back now, while every plugin is still loaded: an external
    // payload's release function is its poster's own code.
    busPart->drainQueue();
    // Nothing can free a reply in flight any more either, so no
    // poster may stay blocked waiting for one.
    busPart->shutDownReplies();
    ClosePlugins();
    reportKeptPayloads();
    busPart->statisticsBoard().withdraw();
    UnloadPlugins();
    hostPart->table().clear();
    busPart->drainQueue();
    diagnosticsPart->stopEnds();
}

int32_t Core::postMessage(const Message *message, PostResult *result)
{
    return busPart->postMessage(message, result);
}

void Core::postDocument(const TiXmlDocument &document, uint32_t flags)
{
    busPart->postDocument(document, flags);
}

int32_t Core::postText(const wxString &text)
{
    return busPart->postText(text);
}

bool Core::LoadPlugins()
{
    return hostPart->LoadPlugins();
}

bool Core::OpenPlugins()
{
    return hostPart->OpenPlugins();
}

void Core::ClosePlugins()
{
    hostPart->ClosePlugins();
}

void Core::UnloadPlugins()
{
    hostPart->UnloadPlugins();
}

void Core::deliverQueued()
{
    busPart->deliverQueued();
}

BusResidue Core::residue()
{
    return busPart->residue();
}

bool Core::forgetRequestsAndAdmissions()
{
    return busPart->forgetRequestsAndAdmissions();
}

bool Core::ReadThrottlingSetting()
{
    return supervisionPart->throttling().ReadThrottlingSetting();
}

void Core::UpdateThrottling(bool low, time_t now)
{
    supervisionPart->throttling().UpdateThrottling(low, now);
}

LockedCounts Core::countStatistics(bool readHost)
{
    Supervision &supervision = *supervisionPart;
    StatisticsReading reading;
    reading.keptByHolder = keptPayloads(busPart->holderRegistry());
    reading.admissionsOpen = busPart->streamAdmissions().openCount();
    reading.requestsOpen = busPart->replies().openRequests();
    reading.repliesWaiting = busPart->replies().repliesWaiting();
    reading.throttling = supervision.throttling().isThrottling();
    if (readHost) {
        const HostProbe &probe = supervision.hostProbe();
        reading.allocatedKnown = probe.allocatedBytes && probe.allocatedBytes(reading.allocated);
        uint64_t ram = 0;
        const bool ramKnown = probe.totalRam && probe.totalRam(ram);
        reading.memoryThreshold = memoryThresholdFor(ramKnown, ram);
    }
    return diagnosticsPart->countStatistics(reading);
}

void Core::reportStatistics()
{
    // The thread that calls Start and Stop asks for it between them.
    diagnosticsPart->reportStatistics(countStatistics(true));
}

void Core::reportKeptPayloads()
{
    diagnosticsPart->reportKeptPayloads(keptPayloads(busPart->holderRegistry()));
}

void Core::logForPlugin(const void *caller, uint32_t pluginId, int level, const char *text)
{
    diagnosticsPart->logForPlugin(caller, pluginId, level, text);
}

void Core::StartEventHandlerThread()
{
    eventHandlerThread = std::make_unique<EventHandlerThread>(*busPart);
    eventHandlerThread->start();
}

void Core::StartSchedulerThread()
{
    schedulerThread = std::make_unique<SchedulerThread>(*supervisionPart);
    schedulerThread->start();
}

void Core::StopSchedulerThread()
{
    if (!schedulerThread)
        return;
    schedulerThread->signal();
    const StopWait wait = diagnosticsPart->watchStop([] { return wxString("the scheduler thread"); });
    waitUntilFinished(*schedulerThread, settings.stopPoll);
    schedulerThread.reset();
}

void Core::StopEventHandlerThread()
{
    if (!eventHandlerThread)
        return;
    eventHandlerThread->signal();
    busPart->wakeDelivery();
    const StopWait wait = diagnosticsPart->watchDeliveryStop();
    const auto began = std::chrono::steady_clock::now();
    if (settings.stopTimeout.count() > 0 &&
        !waitUntilFinished(*eventHandlerThread, settings.stopPoll, began + settings.stopTimeout)) {
        // The rest of the queue is dropped; a call in progress is never cut
        // short, so the wait goes on for it alone (the service manager's kill
        // is the bound then).
        busPart->dropQueued();
        waitUntilFinished(*eventHandlerThread, settings.stopPoll);
        const double waitedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        wxLogWarning("stop timeout: %llu queued messages dropped undelivered after waiting %.1f s for delivery",
                     (unsigned long long)busPart->droppedCount(), waitedS);
    } else {
        waitUntilFinished(*eventHandlerThread, settings.stopPoll);
    }
    eventHandlerThread.reset();
}

uint32_t Core::registerSource(uint32_t pluginId, const char *name)
{
    const wxString owner = hostPart->pluginName(pluginId);
    if (owner.empty() || name == nullptr)
        return 0;
    SourceRegistry &sources = busPart->statisticsBoard().sources();
    bool isNew = false;
    const uint32_t id = sources.registerSource(pluginId, name, [this](uint32_t candidate) {
        return !hostPart->pluginName(candidate).empty();
    }, isNew);
    if (isNew)
        wxLogMessage("plugin %s source \"%s\" ID 0x%08X", owner, wxString::FromUTF8(name), id);
    return id;
}

bool Core::fillSourceStatistics(uint32_t index, ZelkPluginStatistics &block)
{
    const RegisteredSource *source = busPart->statisticsBoard().sources().at(index);
    if (source == nullptr)
        return false;
    block = zelk_plugin_statistics_block();
    block.index = index;
    block.attributed = 1;
    block.id = source->id;
    const std::string owner = hostPart->pluginName(source->owner).ToStdString();
    std::snprintf(block.fileName, sizeof block.fileName, "%s", owner.c_str());
    std::snprintf(block.name, sizeof block.name, "%s", source->name.c_str());
    CounterValues<PluginCounter, PLUGIN_COUNTERS> values;
    source->counters->addInto(values);
    values[PluginCounter::postedSourced] += source->counters->refusedSourced.load(std::memory_order_relaxed);
#define ZELK_FILL_SOURCE(field, ...) block.field = values[PluginCounter::field];
    ZELK_PLUGIN_COUNTERS(ZELK_FILL_SOURCE)
#undef ZELK_FILL_SOURCE
    return true;
}

void Core::reportPluginHealth(uint32_t pluginId, int state, const char *reason)
{
    const wxString name = hostPart->pluginName(pluginId);
    if (name.empty() || !healthBoard->report(pluginId, state, reason))
        return;
    const std::optional<HealthStatement> now = healthBoard->latest(pluginId);
    const wxString text = wxString::FromUTF8(now->reason.c_str());
    const wxString shown = text.empty() && !now->reason.empty() ? wxString::From8BitData(now->reason.c_str()) : text;
    if (now->state == ZELK_HEALTH_OK)
        wxLogMessage("plugin %s health ok%s", name, shown.empty() ? wxString() : ": " + shown);
    else
        wxLogWarning("plugin %s health %s%s", name, healthStateName(now->state),
                     shown.empty() ? wxString() : ": " + shown);
}

Readiness Core::readiness()
{
    ReadinessInput input;
    input.started = opened.load();
    input.stopping = stopping.load();
    input.refused = hostPart->refusals();
    if (const PublishedRows *rows = busPart->statisticsBoard().rows(); rows != nullptr)
        for (std::size_t index = 0; index < rows->size(); ++index) {
            const PublishedRow &row = (*rows)[index];
            input.plugins.push_back(
                PluginReadiness{row.fileName, row.opened, row.openCode, healthBoard->latest(row.id)});
        }
    return evaluateReadiness(input);
}
