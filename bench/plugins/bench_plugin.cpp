// bench_plugin.cpp - the plugin the benchmark loads into a real core: counts
// what Write delivers, answers requests from Read, and can keep payloads for
// its own thread to release later.
#include "bench_plugin.h"
#include "pinning.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

BenchPluginConfig config{};
bench::SinkState sink;
PostFunctionPtr post = nullptr;

std::atomic<uint64_t> replyFailures{0};
std::atomic<int> pinnedCpu{-1};
std::atomic<int> helperCpu{-1};

// Pins the calling thread to helperCpu when it changed since pinnedTo.
void followHelperCpu(int &pinnedTo)
{
    const int cpu = helperCpu.load(std::memory_order_relaxed);
    if (cpu != pinnedTo && cpu >= 0 && bench::pinThread(pthread_self(), cpu))
        pinnedTo = cpu;
}

// Payloads answered with retain and not yet released.
std::atomic<uint32_t> holdLimit{0};
std::mutex heldMutex;
std::deque<void *> held;
std::atomic<uint32_t> heldCount{0};
std::atomic<bool> releaserRunning{false};
std::thread releaser;
// The releaser sleeps here while nothing is held and holding is off, so an
// idle plugin costs no CPU.
std::mutex idleMutex;
std::condition_variable idleWake;

void postRelease(void *payload)
{
    Message release = blankMessage(config.id, FLAG_RELEASE, 0);
    release.payload = payload;
    PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 0};
    post(&release, &result);
}

// Pops one payload beyond the hold limit, or null when there is none.
void *takeOverLimit()
{
    std::lock_guard<std::mutex> lock(heldMutex);
    if (held.size() <= holdLimit.load(std::memory_order_relaxed))
        return nullptr;
    void *payload = held.front();
    held.pop_front();
    heldCount.store(uint32_t(held.size()), std::memory_order_relaxed);
    return payload;
}

// Moves every payload beyond the hold limit into out (oldest first), under
// one hold of the mutex; the count is looked at first, so a turn with
// nothing to release does not take the lock that Write needs.
void takeAllOverLimit(std::vector<void *> &out)
{
    if (heldCount.load(std::memory_order_relaxed) <= holdLimit.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(heldMutex);
    while (held.size() > holdLimit.load(std::memory_order_relaxed)) {
        out.push_back(held.front());
        held.pop_front();
    }
    heldCount.store(uint32_t(held.size()), std::memory_order_relaxed);
}

// The plugin's own thread: keeps at most holdLimit payloads, releasing the
// oldest. Spins while holding is on so that the number held stays near the
// limit even at full delivery speed.
void releaseLoop()
{
    int pinnedTo = -1;
    std::vector<void *> releasing;
    while (releaserRunning.load(std::memory_order_acquire)) {
        followHelperCpu(pinnedTo);
        takeAllOverLimit(releasing);
        if (!releasing.empty()) {
            for (void *payload : releasing)
                postRelease(payload);
            releasing.clear();
            continue;
        }
        if (holdLimit.load(std::memory_order_relaxed) == 0 &&
            heldCount.load(std::memory_order_relaxed) == 0) {
            std::unique_lock<std::mutex> lock(idleMutex);
            idleWake.wait(lock, [] {
                return holdLimit.load() != 0 || heldCount.load() != 0 || !releaserRunning.load();
            });
        } else {
            sched_yield();
        }
    }
}

void answerRequest(const BenchRequest &request, uint32_t requestId)
{
    void *buffer = std::calloc(1, request.replySize == 0 ? 1 : request.replySize);
    Message reply = blankMessage(config.id, request.replyFlags, BENCH_DATA_TYPE);
    reply.requestId = requestId;
    reply.payload = request.replySize == 0 ? nullptr : buffer;
    reply.payloadSize = request.replySize;
    for (uint32_t k = 0; k < request.replies; ++k) {
        PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 0};
        post(&reply, &result);
        if (result.status == POST_NO_REQUEST)
            break; // completed: stop answering
        if (result.status != POST_OK)
            replyFailures.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(buffer);
}

void pinDeliverer(const uint8_t *typeData)
{
    int cpu;
    std::memcpy(&cpu, typeData, sizeof cpu);
    pinnedCpu.store(bench::pinThread(pthread_self(), cpu) ? cpu : BENCH_PIN_REFUSED);
}

} // namespace

ZELK_EXPORT void bench_configure(const BenchPluginConfig *newConfig) { config = *newConfig; }
ZELK_EXPORT bench::SinkState *bench_sink(void) { return &sink; }
ZELK_EXPORT int32_t bench_post(const Message *message, PostResult *result)
{
    return post(message, result);
}
ZELK_EXPORT void bench_set_hold(uint32_t payloads)
{
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        holdLimit.store(payloads);
    }
    idleWake.notify_all();
}
ZELK_EXPORT uint32_t bench_held(void) { return heldCount.load(); }
ZELK_EXPORT uint64_t bench_reply_failures(void) { return replyFailures.load(); }
ZELK_EXPORT int bench_pinned_cpu(void) { return pinnedCpu.load(); }
ZELK_EXPORT void bench_pin_helpers(int cpu) { helperCpu.store(cpu); }

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    post = context->post;
    info->id = config.id;
    std::memcpy(info->masks, config.masks, sizeof info->masks);
    info->acceptsRead = config.acceptsRead;
    info->acceptsWrite = config.acceptsWrite;
    return 0;
}

ZELK_EXPORT int32_t Unload(UnloadRequest *, UnloadResponse *) { return 0; }

ZELK_EXPORT int32_t Open(OpenRequest *, OpenResponse *)
{
    releaserRunning.store(true);
    releaser = std::thread(releaseLoop);
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *, CloseResponse *)
{
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        releaserRunning.store(false);
    }
    idleWake.notify_all();
    if (releaser.joinable())
        releaser.join();
    // Delivery has ended; give back whatever is still kept.
    holdLimit.store(0);
    while (void *payload = takeOverLimit())
        postRelease(payload);
    return 0;
}

ZELK_EXPORT int32_t Read(ReadRequest *request, ReadResponse *)
{
    if (request->requestId == 0 || request->payload == nullptr ||
        request->payloadSize < sizeof(BenchRequest))
        return 0; // the start-up Read, or not ours
    int pinnedTo = -1;
    followHelperCpu(pinnedTo);
    BenchRequest ask;
    std::memcpy(&ask, request->payload, sizeof ask);
    answerRequest(ask, request->requestId);
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    if ((request->type & BENCH_COUNTED) == 0) {
        if (request->type == BENCH_PIN_TYPE)
            pinDeliverer(request->typeData);
        return 0;
    }
    bench::sinkArrival(sink, request->typeData, request->payloadSize);
    if (holdLimit.load(std::memory_order_relaxed) != 0 && request->payload != nullptr) {
        std::lock_guard<std::mutex> lock(heldMutex);
        held.push_back(request->payload);
        heldCount.store(uint32_t(held.size()), std::memory_order_relaxed);
        response->retain = 1;
    }
    return 0;
}
