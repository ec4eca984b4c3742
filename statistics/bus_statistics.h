// bus_statistics.h - the bus's counters: each posting thread's own, kept in a
// registry per core, and the delivery side's.
//
// Each posting thread counts into counters of its own (made at its first
// post, threads/thread_counts.h); the delivery thread alone counts
// deliveries. The report (SIGUSR1)
// sums them. No clock is read on the bus: the time inside plugin calls comes
// from the watchdog (statistics/current_call.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "statistics/counter_places.h"
#include "threads/thread_counts.h"

class BusStatistics {
public:
    // A sourced message queued (from posting, after its append): the
    // common post touches two words of the posting thread's own counters,
    // with plain stores.
    void countQueued(uint32_t payloadBytes)
    {
        perThread.add(std::size_t(BusCounter::queued));
        perThread.add(std::size_t(BusCounter::payloadBytesCopied), payloadBytes);
    }
    // Every other post (from postMessage): not queued, or refused.
    __attribute__((noinline)) void countOther(int kind, int32_t status)
    {
        perThread.add(std::size_t(postedPlace<BusCounter>(kind)));
        if (status != POST_OK)
            perThread.add(std::size_t(refusedPlace<BusCounter>(status)));
    }

    // Every counter of the bus table that the bus counts, summed over the
    // posting threads and the delivery side; the places the bus does not
    // count (gauges of other parts) are 0.
    BusCounts totals() const
    {
        BusCounts totals;
        deliveryCounts.addInto(totals);
        perThread.addInto(totals.value);
        // A thread counts its queued messages only as queued (countQueued).
        totals[BusCounter::postedSourced] += totals[BusCounter::queued];
        return totals;
    }

    // Delivery thread: a counter of the delivery side (a place of the bus
    // table) grows; the delivery thread is its only writer.
    void countOnDelivery(BusCounter place, uint64_t by = 1) { zelk::bump(deliveryCounts[place], by); }
    // Delivery thread: one message handed to its receivers.
    void countDelivered() { countOnDelivery(BusCounter::delivered); }
    // Stopping thread (delivery has ended): a queued message dropped
    // undelivered.
    void countDrained() { deliveryCounts[BusCounter::drained].fetch_add(1, std::memory_order_relaxed); }
    uint64_t deliveredCount() const { return deliveryCounts[BusCounter::delivered].load(std::memory_order_relaxed); }

    // Messages queued now, from the totals.
    static uint64_t queueDepth(const BusCounts &totals) { return ::queueDepth(totals); }
    uint64_t queueDepth() const { return queueDepth(totals()); }
    // Samples the depth (scheduler cycle, report) and keeps the largest.
    uint64_t sampleDepth(const BusCounts &totals)
    {
        const uint64_t depth = queueDepth(totals);
        uint64_t peak = peakDepth.load(std::memory_order_relaxed);
        while (depth > peak && !peakDepth.compare_exchange_weak(peak, depth, std::memory_order_relaxed)) {
        }
        return depth;
    }
    uint64_t sampleDepth() { return sampleDepth(totals()); }
    uint64_t peakDepthSampled() const { return peakDepth.load(std::memory_order_relaxed); }

    // Threads holding counters of their own now (ended threads hold none).
    std::size_t threadsCounted() const { return perThread.threadsCounting(); }

private:
    // Each posting thread's counters (threads/thread_counts.h): a thread
    // that ends, or moves on to another core, folds its counts into the
    // core's retired ones, so nothing counted is lost and a server that
    // starts a call thread per request keeps no block per thread it ever ran.
    zelk::ThreadCounts<BUS_COUNTERS, BusStatistics> perThread;
    // The delivery side's counters, on a cache line of their own.
    alignas(64) CounterSlots<BusCounter, BUS_COUNTERS> deliveryCounts;
    alignas(64) std::atomic<uint64_t> peakDepth{0};
};
