// bus_statistics.h - the bus's counters: each posting thread's own, kept in a
// registry per core, and the delivery side's.
//
// Each posting thread counts into counters of its own (made at its first
// post); the delivery thread alone counts deliveries. The report (SIGUSR1)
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

class BusStatistics {
public:
    // A sourced message queued (from posting, after its append): the
    // common post touches two words of the posting thread's own counters,
    // with plain stores.
    void countQueued(uint32_t payloadBytes)
    {
        ThreadCounters &mine = countersOfThisThread();
        zelk::bump(mine[BusCounter::queued]);
        zelk::bump(mine[BusCounter::payloadBytesCopied], payloadBytes);
    }
    // Every other post (from postMessage): not queued, or refused.
    __attribute__((noinline)) void countOther(int kind, int32_t status)
    {
        ThreadCounters &mine = countersOfThisThread();
        zelk::bump(mine[postedPlace<BusCounter>(kind)]);
        if (status != POST_OK)
            zelk::bump(mine[refusedPlace<BusCounter>(status)]);
    }

    // Every counter of the bus table that the bus counts, summed over the
    // posting threads and the delivery side; the places the bus does not
    // count (gauges of other parts) are 0.
    BusCounts totals() const
    {
        BusCounts totals;
        deliveryCounts.addInto(totals);
        std::lock_guard<std::mutex> lock(registry->mutex);
        shared.addInto(totals);
        registry->retired.addInto(totals);
        for (const auto &counters : registry->threads)
            counters->addInto(totals);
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
    std::size_t threadsCounted() const
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        return registry->threads.size();
    }

private:
    // One posting thread's counters; only that thread writes them.
    struct alignas(64) ThreadCounters : CounterSlots<BusCounter, BUS_COUNTERS> {};
    // Every live thread's counters, for the sums. A thread that ends (or
    // moves on to another core) folds its counts into retired and lets go
    // of its own, so nothing counted is lost and a server that starts a
    // call thread per request does not keep one entry per thread it ever ran.
    struct Registry {
        std::mutex mutex;
        std::vector<std::unique_ptr<ThreadCounters>> threads;
        ThreadCounters retired; // written under mutex only

        void retire(ThreadCounters *counters)
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = threads.begin(); it != threads.end(); ++it) {
                if (it->get() != counters)
                    continue;
                for (std::size_t k = 0; k < BUS_COUNTERS; ++k)
                    zelk::bump(retired.slot[k], counters->slot[k].load(std::memory_order_relaxed));
                threads.erase(it);
                return;
            }
        }
    };

    // A thread's place in one core's registry, held while the thread posts
    // to that core; given back when the thread ends or switches cores.
    struct Membership {
        std::shared_ptr<Registry> registry;
        ThreadCounters *counters = nullptr;

        void leave()
        {
            cachedRegistry = nullptr;
            cachedCounters = nullptr;
            if (registry)
                registry->retire(counters);
            registry.reset();
            counters = nullptr;
        }
        ~Membership()
        {
            leave();
            threadEnded = true;
        }
    };

    // Plain pointers for the look on every post (the core is linked into
    // executables only, so the cheap TLS model holds).
    static inline thread_local Registry *cachedRegistry __attribute__((tls_model("initial-exec"))) = nullptr;
    static inline thread_local ThreadCounters *cachedCounters __attribute__((tls_model("initial-exec"))) = nullptr;
    // Set once the thread's membership is gone: a post from a later
    // thread-exit step counts in the shared counters.
    static inline thread_local bool threadEnded = false;

    ThreadCounters &countersOfThisThread()
    {
        if (cachedRegistry != registry.get())
            return switchTo();
        return *cachedCounters;
    }

    // This thread's first post to this core (or its first since it posted
    // to another): its counters are made. The registry is held by the thread
    // while cached, so its address cannot come back as another core's.
    __attribute__((noinline)) ThreadCounters &switchTo()
    {
        if (threadEnded)
            return shared;
        thread_local Membership membership;
        membership.leave();
        ThreadCounters *joined = join();
        if (joined == nullptr)
            return shared; // no memory: counted, maybe with a loss
        membership.registry = registry;
        membership.counters = joined;
        cachedRegistry = registry.get();
        cachedCounters = joined;
        return *joined;
    }

    // First post of a thread to this core: its counters are made (null
    // when there is no memory for them).
    ThreadCounters *join() noexcept
    {
        try {
            auto counters = std::make_unique<ThreadCounters>();
            ThreadCounters *raw = counters.get();
            std::lock_guard<std::mutex> lock(registry->mutex);
            registry->threads.push_back(std::move(counters));
            return raw;
        } catch (...) {
            return nullptr;
        }
    }

    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    ThreadCounters shared; // for threads whose own counters could not be made
    // The delivery side's counters, on a cache line of their own.
    alignas(64) CounterSlots<BusCounter, BUS_COUNTERS> deliveryCounts;
    alignas(64) std::atomic<uint64_t> peakDepth{0};
};
