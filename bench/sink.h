// sink.h - what every benchmark receiver does with an arrival, shared by the
// benchmark plugin (inside its Write) and the reference consumers, so that
// the bus and the references do exactly the same work per message.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace bench {

inline int64_t nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Posters put their send time here (inside the record's type data, clear of
// the stream-open byte) when latency is measured.
constexpr unsigned SEND_TIME_OFFSET = 0;

inline void stampSendTime(uint8_t *typeData, int64_t ns)
{
    std::memcpy(typeData + SEND_TIME_OFFSET, &ns, sizeof ns);
}

inline int64_t sendTime(const uint8_t *typeData)
{
    int64_t ns;
    std::memcpy(&ns, typeData + SEND_TIME_OFFSET, sizeof ns);
    return ns;
}

// One receiver's record of a run. Written only by the one delivering thread;
// read by the driver while the run goes on, hence relaxed atomics without
// read-modify-write on the hot path.
struct SinkState {
    std::atomic<uint64_t> count{0};      // arrivals since reset
    std::atomic<uint64_t> bytes{0};      // payload bytes since reset
    std::atomic<uint64_t> total{0};      // arrivals ever, never reset
    std::atomic<int64_t> doneNs{0};      // time the target-th arrival came
    uint64_t target = 0;
    int64_t *latencies = nullptr;        // post-to-arrival ns, per arrival
    uint64_t latencyCapacity = 0;
    std::atomic<bool> gateClosed{false}; // hold the deliverer at the next arrival
    std::atomic<bool> waitingAtGate{false};

    // Only while nothing is being delivered.
    void reset(uint64_t newTarget, int64_t *latencyBuffer = nullptr, uint64_t capacity = 0)
    {
        count.store(0, std::memory_order_relaxed);
        bytes.store(0, std::memory_order_relaxed);
        doneNs.store(0, std::memory_order_relaxed);
        target = newTarget;
        latencies = latencyBuffer;
        latencyCapacity = capacity;
        std::atomic_thread_fence(std::memory_order_release);
    }
};

inline void waitAtGate(SinkState &sink)
{
    sink.waitingAtGate.store(true, std::memory_order_release);
    while (sink.gateClosed.load(std::memory_order_acquire))
        usleep(200);
    sink.waitingAtGate.store(false, std::memory_order_release);
}

inline void sinkArrival(SinkState &sink, const uint8_t *typeData, uint32_t payloadSize)
{
    if (sink.gateClosed.load(std::memory_order_relaxed))
        waitAtGate(sink);
    const uint64_t n = sink.count.load(std::memory_order_relaxed) + 1;
    if (sink.latencies != nullptr && n <= sink.latencyCapacity)
        sink.latencies[n - 1] = nowNs() - sendTime(typeData);
    sink.bytes.store(sink.bytes.load(std::memory_order_relaxed) + payloadSize,
                     std::memory_order_relaxed);
    sink.total.store(sink.total.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (n == sink.target)
        sink.doneNs.store(nowNs(), std::memory_order_relaxed);
    // Last: a driver that sees the count has seen every write of this
    // arrival, so it may reset the sink at once.
    sink.count.store(n, std::memory_order_release);
}

} // namespace bench
