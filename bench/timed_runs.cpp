// timed_runs.cpp - timed runs of posting threads against one contender.
#include "timed_runs.h"

#include "plugins/bench_plugin.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <sched.h>

namespace bench {

namespace {

// Times a run by holding a set of threads at one flag, releasing them together and measuring until
// the work is done. For a contender, runMessages resets the sinks, prepares one Poster per thread
// and publishes the start time. The posters then send through their lanes while it polls the sink
// counts. The end time comes from the sinks' own doneNs, so polling does not blur it. runMemcpy
// uses the same release for plain copies and ends when its threads are joined.
struct Poster {
    std::unique_ptr<Lane> lane;
    std::vector<uint8_t> payload;
    uint64_t messages = 0;
    int index = 0;
    uint64_t refused = 0;
    std::thread thread;
};

// Posting threads wait for the start, so pinning them after creation is in time.
void pinPoster(std::thread &thread, const RunSpec &plan, int index)
{
    if (plan.pinning.on())
        pinThread(thread.native_handle(), plan.pinning.posterCpu(index));
}

void releaseTogether(const std::atomic<bool> &go)
{
    // The acquire pairs with the release store of go, which makes the relaxed read of startNs in
    // postData see the stored time.
    while (!go.load(std::memory_order_acquire))
        ;
}

void postData(Poster &poster, const RunSpec &plan, uint32_t sourceId, const std::atomic<bool> &go,
              const std::atomic<int64_t> &startNs)
{
    // Stream messages select mask 0 (subscriber 1 only) and carry the stream class.
    Message message = plan.stream ? blankMessage(sourceId, FLAG_MASK0, BENCH_STREAM_TYPE)
                                  : blankMessage(sourceId, subscriberFlags(plan.subscribers), BENCH_DATA_TYPE);
    if (!poster.payload.empty()) {
        message.payload = poster.payload.data();
        message.payloadSize = uint32_t(poster.payload.size());
    }
    releaseTogether(go);
    const int64_t start = startNs.load(std::memory_order_relaxed);
    uint32_t sent[STREAM_SOURCES] = {};
    for (uint64_t i = 0; i < poster.messages; ++i) {
        if (plan.stream) {
            // Each poster cycles through slots of its own, so sent[] needs no sharing: with 3
            // posters, poster 1 uses 1, 4, 7, 10, 13, then 1 again. Needs at most STREAM_SOURCES
            // posters, or the modulus would be zero.
            const int slot = poster.index + int(i % uint64_t(STREAM_SOURCES / plan.posters)) * plan.posters;
            message.sourceId = STREAM_SOURCE_BASE + uint32_t(slot);
            // True for a slot's messages 0, 700, 1400 and so on. The message is reused, so the
            // byte is written every time.
            message.typeData[MESSAGE_STREAM_OPEN_INDEX] = sent[slot] % STREAM_REOPEN_EVERY == 0;
            ++sent[slot];
        }
        if (plan.periodNs != 0) {
            // Due times count from the common start, not from the previous post, so one slow post
            // does not shift the rest of the schedule.
            const int64_t due = start + int64_t(i) * plan.periodNs;
            while (nowNs() < due)
                ;
        }
        if (plan.latency)
            stampSendTime(message.typeData, nowNs());
        // A refused post is not retried.
        if (poster.lane->post(message) != POST_OK)
            ++poster.refused;
    }
}

} // namespace

bool waitForCount(SinkState &sink, uint64_t target, int64_t timeoutMs)
{
    const int64_t deadline = nowNs() + timeoutMs * 1000000;
    // The count is checked before the deadline, so a target already reached succeeds even with a
    // zero timeout.
    while (sink.count.load(std::memory_order_acquire) < target) {
        if (nowNs() > deadline)
            return false;
        sched_yield();
    }
    return true;
}

RunOutcome runMessages(Contender &contender, const RunSpec &plan)
{
    RunOutcome outcome;
    contender.setSubscribers(plan.subscribers);
    if (plan.latency)
        outcome.latencies.assign(plan.messages, 0);
    for (int i = 0; i < plan.subscribers; ++i) {
        // Only sink 0 gets the buffer, sized for one entry per message. The sink keeps a raw
        // pointer, so the vector must not be resized during the run.
        if (i == 0 && plan.latency)
            contender.sink(i).reset(plan.messages, outcome.latencies.data(), plan.messages);
        else
            contender.sink(i).reset(plan.messages);
    }

    // Sized once, because the threads keep pointers to the elements.
    std::vector<Poster> posters(size_t(plan.posters));
    std::atomic<bool> go{false};
    std::atomic<int64_t> startNs{0};
    for (int p = 0; p < plan.posters; ++p) {
        Poster &poster = posters[size_t(p)];
        poster.lane = contender.openLane();
        poster.index = p;
        // The first posters take the remainder: 10 messages among 3 posters give 4, 3 and 3.
        poster.messages = plan.messages / uint64_t(plan.posters) +
                          (uint64_t(p) < plan.messages % uint64_t(plan.posters) ? 1 : 0);
        poster.payload.assign(plan.payloadSize, uint8_t(0x5A));
    }
    for (Poster &poster : posters) {
        poster.thread = std::thread(
            [&, ptr = &poster] { postData(*ptr, plan, contender.sourceId(), go, startNs); });
        pinPoster(poster.thread, plan, poster.index);
    }
    startNs.store(nowNs(), std::memory_order_relaxed);
    go.store(true, std::memory_order_release);

    bool arrived = true;
    // One deadline covers all receivers together.
    const int64_t deadline = nowNs() + plan.timeoutMs * 1000000;
    for (int i = 0; i < plan.subscribers && arrived; ++i) {
        while (contender.sink(i).count.load(std::memory_order_acquire) < plan.messages) {
            if (nowNs() > deadline) {
                arrived = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // The refused counters are plain integers, readable only after the join.
    for (Poster &poster : posters)
        poster.thread.join();

    int64_t lastNs = 0;
    uint64_t refused = 0;
    for (Poster &poster : posters)
        refused += poster.refused;
    outcome.ok = arrived && refused == 0;
    for (int i = 0; i < plan.subscribers; ++i) {
        SinkState &sink = contender.sink(i);
        lastNs = std::max(lastNs, sink.doneNs.load());
        // Compared for inequality, so surplus arrivals fail the run too.
        if (sink.count.load() != plan.messages) {
            outcome.ok = false;
            outcome.error = contender.name() + ": receiver " + std::to_string(i + 1) + " got " +
                            std::to_string(sink.count.load()) + " of " + std::to_string(plan.messages);
        }
    }
    if (refused != 0)
        outcome.error = contender.name() + ": " + std::to_string(refused) + " posts refused";
    outcome.seconds = double(lastNs - startNs.load()) / 1e9;
    // Takes the latency buffer away from sink 0 before the outcome leaves this function.
    for (int i = 0; i < plan.subscribers; ++i)
        contender.sink(i).reset(0);
    return outcome;
}

RunOutcome runMemcpy(const RunSpec &plan)
{
    RunOutcome outcome;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // At least one byte, so that data() is a real pointer even for an empty payload; the copy
    // length stays 0.
    const size_t size = plan.payloadSize == 0 ? 1 : plan.payloadSize;
    for (int p = 0; p < plan.posters; ++p) {
        threads.emplace_back([&, count = plan.messages / uint64_t(plan.posters)] {
            // Allocated and filled before the release, so this is not timed.
            std::vector<uint8_t> from(size, 0x5A), to(size);
            releaseTogether(go);
            for (uint64_t i = 0; i < count; ++i) {
                std::memcpy(to.data(), from.data(), plan.payloadSize);
                asm volatile("" : : "r"(to.data()) : "memory"); // keep the copy
            }
        });
        pinPoster(threads.back(), plan, p);
    }
    const int64_t start = nowNs();
    go.store(true, std::memory_order_release);
    for (std::thread &thread : threads)
        thread.join();
    outcome.seconds = double(nowNs() - start) / 1e9;
    outcome.ok = true;
    return outcome;
}

} // namespace bench
