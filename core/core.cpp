// core.cpp - the Core's construction, start and stop sequence.
#include "core/core.h"

#include "core/delivery.h"
#include "supervision/scheduler.h"

namespace {

// The core plugins post to. Set by the constructor, reset by the destructor.
std::atomic<Core *> currentCore{nullptr};

constexpr int STOP_POLL_MS = 100;

// Waits for a thread's finished flag in steps of STOP_POLL_MS, without limit.
void waitUntilFinished(const zelk::Thread &thread)
{
    while (!thread.finished())
        zelk::sleepMs(STOP_POLL_MS);
}

} // namespace

extern "C" int32_t PostFunction(const Message *message, PostResult *result)
{
    Core *core = currentCore.load(std::memory_order_acquire);
    if (core == nullptr) {
        result->status = POST_NO_MEMORY;
        return 0;
    }
    return core->postMessage(message, result);
}

Core::Core(const wxFileName &exeFileName) : exeFileName(exeFileName)
{
    currentCore.store(this, std::memory_order_release);
}

Core::~Core()
{
    // Messages posted after the stop's drain (by call threads still running)
    // were never delivered: their bus copies go back here.
    DrainQueue();
    Core *self = this;
    currentCore.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

bool Core::Start()
{
    plugins.clear();
    throttling.store(false);
    lastLowMemoryTime = 0;
    LoadPlugins();
    OpenPlugins();
    StartEventHandlerThread();
    StartSchedulerThread();
    return true;
}

void Core::Stop()
{
    StopSchedulerThread();
    StopEventHandlerThread();
    // Delivery has ended: nothing can free a reply in flight any more, so no
    // poster may stay blocked waiting for one.
    replyWaiters.shutDown();
    ClosePlugins();
    UnloadPlugins();
    plugins.clear();
    DrainQueue();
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
    waitUntilFinished(*schedulerThread);
    schedulerThread.reset();
}

void Core::StopEventHandlerThread()
{
    if (!eventHandlerThread)
        return;
    eventHandlerThread->signal();
    queueTrigger.post();
    waitUntilFinished(*eventHandlerThread);
    eventHandlerThread.reset();
}

void Core::DrainQueue()
{
    // Never delivered: the holders are not consulted, the copies go back.
    while (messageQueue.takeAll([this](const Message &message) { payloadHeap.release(message.payload); })) {
    }
}
