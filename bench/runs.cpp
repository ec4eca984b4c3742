// runs.cpp - timed runs of posting threads against one contender.
#include "runs.h"

#include "plugins/bench_plugin.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <sched.h>

namespace bench {

namespace {

// Measures one contender: poster threads send a fixed number of messages through their own lanes
// while the calling thread waits until the sinks have counted them. runMessages resets the sinks,
// opens the lanes and starts the threads, which spin on a shared flag until startNs is set. The
// time runs from startNs to the latest doneNs of the sinks, so creating the threads is not part of
// it. runMemcpy times bare copies on a similar set of threads as a baseline.
struct Poster {
    std::unique_ptr<Lane> lane;
    std::vector<uint8_t> payload;
    uint64_t messages = 0;
    int index = 0;
    // Written by the poster's own thread and read after join(), so it needs no atomic.
    uint64_t refused = 0;
    std::thread thread;
};

// Spins instead of blocking so that the posters set off close together. The acquire load pairs
// with the release store of go, which makes startNs visible to the relaxed load that follows.
void releaseTogether(const std::atomic<bool> &go)
{
    while (!go.load(std::memory_order_acquire))
        ;
}

void postData(Poster &poster, const RunSpec &spec, uint32_t sourceId, const std::atomic<bool> &go,
              const std::atomic<int64_t> &startNs)
{
    // Stream messages select mask 0 (subscriber 1 only) and carry the stream class.
    Message message = spec.stream ? blankMessage(sourceId, FLAG_MASK0, BENCH_STREAM_TYPE)
                                  : blankMessage(sourceId, subscriberFlags(spec.subscribers), BENCH_DATA_TYPE);
    if (!poster.payload.empty()) {
        message.payload = poster.payload.data();
        message.payloadSize = uint32_t(poster.payload.size());
    }
    releaseTogether(go);
    const int64_t start = startNs.load(std::memory_order_relaxed);
    uint32_t sent[STREAM_SOURCES] = {};
    for (uint64_t i = 0; i < poster.messages; ++i) {
        if (spec.stream) {
            // Posters cycle through separate slots, so no two share a source: with 16 sources and
            // 4 posters, poster 1 uses 1, 5, 9 and 13. spec.posters must not exceed
            // STREAM_SOURCES, or the modulus becomes 0.
            const int slot = poster.index + int(i % uint64_t(STREAM_SOURCES / spec.posters)) * spec.posters;
            message.sourceId = STREAM_SOURCE_BASE + uint32_t(slot);
            message.typeData[MESSAGE_STREAM_OPEN_INDEX] = sent[slot] % STREAM_REOPEN_EVERY == 0;
            ++sent[slot];
        }
        if (spec.periodNs != 0) {
            // Due times count from the common start, not from the previous post, so a late post
            // does not shift the later ones. With a period of 100000 ns, message 50 is due at 5
            // ms.
            const int64_t due = start + int64_t(i) * spec.periodNs;
            while (nowNs() < due)
                ;
        }
        if (spec.latency)
            stampSendTime(message.typeData, nowNs());
        if (poster.lane->post(message) != POST_OK)
            ++poster.refused;
    }
}

} // namespace

bool waitForCount(SinkState &sink, uint64_t target, int64_t timeoutMs)
{
    const int64_t deadline = nowNs() + timeoutMs * 1000000;
    while (sink.count.load(std::memory_order_acquire) < target) {
        if (nowNs() > deadline)
            return false;
        sched_yield();
    }
    return true;
}

RunOutcome runMessages(Contender &contender, const RunSpec &spec)
{
    RunOutcome outcome;
    contender.setSubscribers(spec.subscribers);
    // Sized before the sink is given the pointer; a later resize could move the buffer.
    if (spec.latency)
        outcome.latencies.assign(spec.messages, 0);
    for (int i = 0; i < spec.subscribers; ++i) {
        if (i == 0 && spec.latency)
            contender.sink(i).reset(spec.messages, outcome.latencies.data(), spec.messages);
        else
            contender.sink(i).reset(spec.messages);
    }

    std::vector<Poster> posters(size_t(spec.posters));
    std::atomic<bool> go{false};
    std::atomic<int64_t> startNs{0};
    for (int p = 0; p < spec.posters; ++p) {
        Poster &poster = posters[size_t(p)];
        poster.lane = contender.openLane();
        poster.index = p;
        // The remainder goes one each to the first posters: 10 messages over 4 posters give 3, 3,
        // 2, 2.
        poster.messages = spec.messages / uint64_t(spec.posters) +
                          (uint64_t(p) < spec.messages % uint64_t(spec.posters) ? 1 : 0);
        poster.payload.assign(spec.payloadSize, uint8_t(0x5A));
    }
    for (Poster &poster : posters) {
        poster.thread = std::thread(
            [&, ptr = &poster] { postData(*ptr, spec, contender.sourceId(), go, startNs); });
    }
    startNs.store(nowNs(), std::memory_order_relaxed);
    go.store(true, std::memory_order_release);

    bool arrived = true;
    const int64_t deadline = nowNs() + spec.timeoutMs * 1000000;
    for (int i = 0; i < spec.subscribers && arrived; ++i) {
        while (contender.sink(i).count.load(std::memory_order_acquire) < spec.messages) {
            if (nowNs() > deadline) {
                arrived = false;
                break;
            }
            // Sleeping leaves the CPU to the threads being measured. It does not blur the result,
            // since the end time comes from doneNs.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    for (Poster &poster : posters)
        poster.thread.join();

    int64_t lastNs = 0;
    uint64_t refused = 0;
    for (Poster &poster : posters)
        refused += poster.refused;
    outcome.ok = arrived && refused == 0;
    for (int i = 0; i < spec.subscribers; ++i) {
        SinkState &sink = contender.sink(i);
        lastNs = std::max(lastNs, sink.doneNs.load());
        // An exact comparison, so a surplus seen by now fails the run just as a shortfall does.
        if (sink.count.load() != spec.messages) {
            outcome.ok = false;
            outcome.error = contender.name() + ": receiver " + std::to_string(i + 1) + " got " +
                            std::to_string(sink.count.load()) + " of " + std::to_string(spec.messages);
        }
    }
    if (refused != 0)
        outcome.error = contender.name() + ": " + std::to_string(refused) + " posts refused";
    outcome.seconds = double(lastNs - startNs.load()) / 1e9;
    for (int i = 0; i < spec.subscribers; ++i)
        contender.sink(i).reset(0);
    return outcome;
}

RunOutcome runMemcpy(const RunSpec &spec)
{
    RunOutcome outcome;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // At least one byte, so the buffers have real addresses even when memcpy copies 0 bytes.
    const size_t size = spec.payloadSize == 0 ? 1 : spec.payloadSize;
    for (int p = 0; p < spec.posters; ++p) {
        threads.emplace_back([&, count = spec.messages / uint64_t(spec.posters)] {
            std::vector<uint8_t> from(size, 0x5A), to(size);
            releaseTogether(go);
            for (uint64_t i = 0; i < count; ++i) {
                std::memcpy(to.data(), from.data(), spec.payloadSize);
                asm volatile("" : : "r"(to.data()) : "memory"); // keep the copy
            }
        });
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
