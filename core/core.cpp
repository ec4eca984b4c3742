// core.cpp - the Core's construction, start and stop sequence.
#include "core/core.h"

#include <chrono>

#include <wx/log.h>

#include "core/current_core.h"
#include "core/delivery.h"
#include "diagnostics/stop_watch.h"
#include "pluginhost/load_rules.h"
#include "statistics/snapshot.h"
#include "supervision/scheduler.h"

namespace {

// Set by the constructor, cleared by the destructor.
CurrentCore currentCore;

constexpr int STOP_POLL_MS = 100;

// How long the destructor waits for posts still inside the core.
constexpr std::chrono::milliseconds POSTS_GRACE_PERIOD{5000};

// Waits for a thread's finished flag in steps of STOP_POLL_MS, without limit.
void waitUntilFinished(const zelk::Thread &thread)
{
    while (!thread.finished())
        zelk::sleepMs(STOP_POLL_MS);
}

} // namespace

extern "C" int32_t PostFunction(const Message *message, PostResult *result)
{
    if (!currentCore.withCore([&](Core &core) { core.postMessage(message, result); }))
        result->status = POST_NO_MEMORY;
    return 0;
}

bool Core::withCurrent(const std::function<void(Core &)> &use)
{
    return currentCore.withCore(use);
}

Core::Core(const wxFileName &exeFileName)
    : pluginDirectory(pluginDirectoryBeside(exeFileName)), exeFileName(exeFileName)
{
    replyWaiters.onLongWait = [this](uint32_t requestId, uint32_t replierId, const void *inFlight) {
        ReportBlockedReply(requestId, replierId, inFlight);
    };
    currentCore.set(this);
}

Core::~Core()
{
    // Off the bus first: call threads still running after the stop may post
    // until the process ends. Posts already inside are let out before
    // anything they touch goes.
    if (!currentCore.clearAndWait(this, POSTS_GRACE_PERIOD))
        wxLogWarning("core teardown: %d posts still inside after %d ms", currentCore.postsUnderWay(),
                     int(POSTS_GRACE_PERIOD.count()));
    // Messages posted after the stop's drain were never delivered: their bus
    // copies go back here.
    DrainQueue();
}

bool Core::Start()
{
    plugins.clear();
    throttling.store(false);
    lastLowMemoryTime = 0;
    board.noteStart();
    LoadPlugins();
    // The rows are published for the posts plugins make from Open on, and
    // again with what Open gave.
    board.publish(publishedRowsOf(plugins));
    OpenPlugins();
    board.publish(publishedRowsOf(plugins));
    // The first sample, before the scheduler takes them every cycle.
    SampleStatistics();
    StartEventHandlerThread();
    StartSchedulerThread();
    return true;
}

void Core::Stop()
{
    stopWatcher = std::make_unique<StopWatcher>([this] { return statistics.deliveredCount(); });
    StopSchedulerThread();
    StopEventHandlerThread();
    // Delivery has ended: nothing can free a reply in flight any more, so no
    // poster may stay blocked waiting for one.
    replyWaiters.shutDown();
    ClosePlugins();
    ReportKeptPayloads();
    board.withdraw();
    UnloadPlugins();
    plugins.clear();
    DrainQueue();
    stopWatcher.reset();
}

StopWait Core::watchStop(std::function<wxString()> what)
{
    return StopWait(stopWatcher.get(), std::move(what));
}

void Core::StartEventHandlerThread()
{
    eventHandlerThread = std::make_unique<EventHandlerThread>(this);
    eventHandlerThread->start();
}

void Core::StartSchedulerThread()
{
    schedulerThread = std::make_unique<SchedulerThread>(this);
    schedulerThread->start();
}

void Core::StopSchedulerThread()
{
    if (!schedulerThread)
        return;
    schedulerThread->signal();
    const StopWait wait = watchStop([] { return wxString("the scheduler thread"); });
    waitUntilFinished(*schedulerThread);
    schedulerThread.reset();
}

void Core::StopEventHandlerThread()
{
    if (!eventHandlerThread)
        return;
    eventHandlerThread->signal();
    queueTrigger.post();
    const StopWait wait = watchStop([this] {
        const wxString call = describeCurrentCall();
        return call.empty() ? wxString("the delivery thread") : "the delivery thread, " + call;
    });
    waitUntilFinished(*eventHandlerThread);
    eventHandlerThread.reset();
}

BusResidue Core::residue()
{
    BusResidue left;
    left.queued = !messageQueue.empty();
    left.holding = !holders.holdsNothing();
    left.requestsKnown = replyWaiters.knownRequests();
    left.repliesInFlight = replyWaiters.repliesInFlight();
    left.repliesWaiting = replyWaiters.repliesWaiting();
    left.admissionsOpen = admissions.openCount();
    left.copiesLive = payloadHeap.copiesMade() - payloadHeap.copiesFreed();
    return left;
}

bool Core::forgetRequestsAndAdmissions()
{
    BusResidue left = residue();
    left.requestsKnown = 0;
    left.admissionsOpen = 0;
    if (!left.none() || !replyWaiters.forgetRequests())
        return false;
    admissions.forgetAll();
    return true;
}

void Core::DrainQueue()
{
    // Never delivered: the holders are not consulted, the copies go back.
    while (messageQueue.takeAll([this](const Message &message) {
        payloadHeap.release(message.payload);
        statistics.countDrained();
    })) {
    }
}
