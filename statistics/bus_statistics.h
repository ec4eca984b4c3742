// bus_statistics.h - the bus's counters, and the delivery thread's current call.
//
// Counting must not slow the bus: every counter has one writer, so a count
// is a relaxed load and store, never a locked instruction. Each posting
// thread counts into counters of its own (made at its first post); the
// delivery thread alone counts deliveries and each row's calls. The report
// (SIGUSR1) sums them. No clock is read on the bus: the time inside plugin
// calls comes from the watchdog, which looks at the current call every
// scheduler cycle (100 ms) — a sampling profile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <zelkserver/message.h>
#include <zelkserver/plugin_statistics.h>

namespace zelk {

// Adds to a counter that only the calling thread writes.
inline void bump(std::atomic<uint64_t> &counter, uint64_t by = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

} // namespace zelk

// Each counter's place in its block, in the order of the counter tables
// (include/zelkserver/plugin_statistics.h): the tables are the one definition.
#define ZELK_COUNTER_PLACE(field, ...) field,
enum class BusCounter : std::size_t { ZELK_BUS_COUNTERS(ZELK_COUNTER_PLACE) count };
enum class PluginCounter : std::size_t { ZELK_PLUGIN_COUNTERS(ZELK_COUNTER_PLACE) count };
#undef ZELK_COUNTER_PLACE

inline constexpr std::size_t BUS_COUNTERS = std::size_t(BusCounter::count);
inline constexpr std::size_t PLUGIN_COUNTERS = std::size_t(PluginCounter::count);

// Statuses a refused post is counted under, in the order of the refused
// counters; any other status counts under refusedOther.
inline constexpr int32_t COUNTED_REFUSALS[] = {POST_NO_REQUEST, POST_NOT_ADMITTED,
                                               POST_ADMISSION_LIMIT, POST_THROTTLED,
                                               POST_NO_MEMORY};
inline constexpr std::size_t REFUSAL_KINDS = std::size(COUNTED_REFUSALS);
inline constexpr std::size_t MESSAGE_KINDS = 4; // MESSAGE_RELEASE .. MESSAGE_REQUEST

// The place of a post's kind and of a refusal's status among the counters
// (the same offsets in the bus block and in a plugin row).
template <class Counter> constexpr Counter postedPlace(int kind)
{
    return Counter(std::size_t(Counter::postedReleases) + std::size_t(kind));
}
template <class Counter> constexpr Counter refusedPlace(int32_t status)
{
    std::size_t index = 0;
    while (index < REFUSAL_KINDS && COUNTED_REFUSALS[index] != status)
        ++index;
    return Counter(std::size_t(Counter::refusedNoRequest) + index);
}
static_assert(postedPlace<BusCounter>(MESSAGE_REQUEST) == BusCounter::postedRequests &&
              postedPlace<PluginCounter>(MESSAGE_SOURCED) == PluginCounter::postedSourced);
static_assert(refusedPlace<BusCounter>(POST_THROTTLED) == BusCounter::refusedThrottled &&
              refusedPlace<BusCounter>(42) == BusCounter::refusedOther &&
              refusedPlace<PluginCounter>(POST_NO_MEMORY) == PluginCounter::refusedNoMemory);

// Values of one block's counters, by place.
template <class Counter, std::size_t N> struct CounterValues {
    uint64_t value[N] = {};
    uint64_t &operator[](Counter counter) { return value[std::size_t(counter)]; }
    uint64_t operator[](Counter counter) const { return value[std::size_t(counter)]; }
};
using BusCounts = CounterValues<BusCounter, BUS_COUNTERS>;

// Counters by place that one writer each keeps (or, where a place is
// written from several threads, only with fetch_add).
template <class Counter, std::size_t N> struct CounterSlots {
    std::atomic<uint64_t> slot[N] = {};
    std::atomic<uint64_t> &operator[](Counter counter) { return slot[std::size_t(counter)]; }
    const std::atomic<uint64_t> &operator[](Counter counter) const { return slot[std::size_t(counter)]; }
    // Adds every slot into values (the reader's side).
    void addInto(CounterValues<Counter, N> &values) const
    {
        for (std::size_t k = 0; k < N; ++k)
            values.value[k] += slot[k].load(std::memory_order_relaxed);
    }
};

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
    static uint64_t queueDepth(const BusCounts &totals)
    {
        const uint64_t gone = totals[BusCounter::delivered] + totals[BusCounter::drained];
        const uint64_t queued = totals[BusCounter::queued];
        return queued > gone ? queued - gone : 0;
    }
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

// Per plugin row: its calls and its posts, by the places of the plugin
// counter table. Who writes which place:
//   writes, ioctls, postedSourced   the delivery thread (postedSourced: the
//                                   row's queued messages, as delivered)
//   reads                           whoever starts a Read (fetch_add)
//   insideCallsMs, longestCallMs,   the scheduler thread (the watchdog's
//   keptPayloads, keptBytes         samples and the kept payloads' sample)
//   refused*                        the refusing poster (fetch_add)
// The row's sourced posts are postedSourced plus refusedSourced.
struct PluginStatistics : CounterSlots<PluginCounter, PLUGIN_COUNTERS> {
    std::atomic<uint64_t> refusedSourced{0}; // refused posts of kind sourced

    // Delivery thread: one Write or IOCTL call.
    void countCall(bool write) { zelk::bump((*this)[write ? PluginCounter::writes : PluginCounter::ioctls]); }
    // Delivery thread: one of the row's own messages delivered.
    void countDeliveredFrom() { zelk::bump((*this)[PluginCounter::postedSourced]); }
    // Any posting thread: one of the row's posts refused.
    void countRefused(int kind, int32_t status)
    {
        (*this)[refusedPlace<PluginCounter>(status)].fetch_add(1, std::memory_order_relaxed);
        if (kind == MESSAGE_SOURCED)
            refusedSourced.fetch_add(1, std::memory_order_relaxed);
    }
};

// The delivery thread's call in progress, published in one word for the
// watchdog on the scheduler thread: the row's index, the entry point and a
// sequence number that tells one call from the next. Two plain stores per
// call; the watchdog tells the time by its own clock.
class CurrentCall {
public:
    struct Seen {
        bool active = false;
        std::size_t row = 0;
        int entry = 0;
        uint64_t call = 0; // the word: equal for the same call only
    };

    // Delivery thread, around each call. message is the number of the
    // message being delivered: a row gets at most one call per message.
    void enter(std::size_t row, int entry, uint64_t message)
    {
        word.store((uint64_t(row + 1) & ROW_MASK) | (uint64_t(entry & 0xF) << ENTRY_SHIFT) |
                       (message << SEQUENCE_SHIFT),
                   std::memory_order_release);
    }
    void leave() { word.store(0, std::memory_order_release); }

    // Any thread: the call now in progress.
    Seen look() const
    {
        Seen seen;
        seen.call = word.load(std::memory_order_acquire);
        if (seen.call == 0)
            return seen;
        seen.active = true;
        seen.row = std::size_t((seen.call & ROW_MASK) - 1);
        seen.entry = int((seen.call >> ENTRY_SHIFT) & 0xF);
        return seen;
    }

private:
    static constexpr uint64_t ROW_MASK = 0xFFFF;
    static constexpr int ENTRY_SHIFT = 16;
    static constexpr int SEQUENCE_SHIFT = 20;

    std::atomic<uint64_t> word{0};
};
