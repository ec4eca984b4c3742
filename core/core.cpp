// core.cpp - the Core's construction, start and stop sequence.
#include "core/core.h"

#include <chrono>

#include <wx/log.h>

#include "core/delivery.h"
#include "diagnostics/stop_watch.h"
#include "pluginhost/load_rules.h"
#include "statistics/snapshot.h"
#include "supervision/scheduler.h"
#include "threads/scoped_count.h"
#include "threads/thread_slot.h"

namespace {

// The core plugins post to, and the posts under way through PostFunction.
// A post counts itself before it looks for the core, and the destructor
// takes the core off before it looks at the count, all in one total order
// (seq_cst): a post that found the core is always seen by the destructor's
// wait, and a post that comes later finds no core. The count is spread over
// a few cache lines by thread, so posters on several threads do not contend.
class CurrentCore {
public:
    // Runs post(core) with the current core, or returns false when there is
    // none; the post counts as under way while it runs (also when a
    // cancelled thread is unwound out of it).
    template <class Post> bool withCore(Post &&post)
    {
        const zelk::ScopedCount underWay(slots[zelk::threadSlot<SLOTS>()].posting);
        Core *core = current.load(std::memory_order_seq_cst);
        if (core != nullptr)
            post(*core);
        return core != nullptr;
    }
    void set(Core *core) { current.store(core, std::memory_order_seq_cst); }
    // Clears the current core if it is this one.
    void clear(Core *core) { current.compare_exchange_strong(core, nullptr, std::memory_order_seq_cst); }
    int postsUnderWay() const
    {
        int total = 0;
        for (const Slot &slot : slots)
            total += slot.posting.load(std::memory_order_seq_cst);
        return total;
    }

private:
    static constexpr std::size_t SLOTS = 16;
    struct alignas(64) Slot {
        std::atomic<int> posting{0};
    };

    std::atomic<Core *> current{nullptr};
    Slot slots[SLOTS];
};

// Set by the constructor, cleared by the destructor.
CurrentCore currentCore;

constexpr int STOP_POLL_MS = 100;

// How long the destructor waits for posts still inside the core.
constexpr std::chrono::milliseconds POSTS_GRACE_PERIOD{5000};

// Waits until no post is under way or the grace period is over; false when
// one stayed inside.
bool waitForPostsUnderWay()
{
    const auto deadline = std::chrono::steady_clock::now() + POSTS_GRACE_PERIOD;
    while (currentCore.postsUnderWay() != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        zelk::sleepMs(1);
    }
    return true;
}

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
    currentCore.clear(this);
    if (!waitForPostsUnderWay())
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

void Core::DrainQueue()
{
    // Never delivered: the holders are not consulted, the copies go back.
    while (messageQueue.takeAll([this](const Message &message) {
        payloadHeap.release(message.payload);
        statistics.countDrained();
    })) {
    }
}
