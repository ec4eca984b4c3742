// statistics.h - the bus's counters, and the delivery thread's current call.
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

#include "core/message.h"

namespace zelk {

// Adds to a counter that only the calling thread writes.
inline void bump(std::atomic<uint64_t> &counter, uint64_t by = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

} // namespace zelk

// Statuses a refused post is counted under, by index.
inline constexpr int32_t COUNTED_REFUSALS[] = {POST_NO_REQUEST, POST_NOT_ADMITTED,
                                               POST_ADMISSION_LIMIT, POST_THROTTLED,
                                               POST_NO_MEMORY};
inline constexpr std::size_t REFUSAL_KINDS = std::size(COUNTED_REFUSALS);
inline constexpr std::size_t MESSAGE_KINDS = 4; // MESSAGE_RELEASE .. MESSAGE_REQUEST

// What posting counts, summed over the slots.
struct PostTotals {
    uint64_t posted[MESSAGE_KINDS] = {};
    uint64_t refused[REFUSAL_KINDS + 1] = {}; // the last: any other status
    uint64_t queued = 0;      // sourced messages accepted onto the queue
    uint64_t bytesCopied = 0; // payload bytes of those
};

class BusStatistics {
public:
    // A sourced message queued (from posting, after its append): the
    // common post touches two words of the posting thread's own counters,
    // with plain stores.
    void countQueued(uint32_t payloadBytes)
    {
        ThreadCounters &mine = countersOfThisThread();
        zelk::bump(mine.queued);
        zelk::bump(mine.bytesCopied, payloadBytes);
    }
    // Every other post (from postMessage): not queued, or refused.
    __attribute__((noinline)) void countOther(int kind, int32_t status)
    {
        ThreadCounters &mine = countersOfThisThread();
        zelk::bump(mine.posted[kind]);
        if (status == POST_OK)
            return;
        std::size_t index = 0;
        while (index < REFUSAL_KINDS && COUNTED_REFUSALS[index] != status)
            ++index;
        zelk::bump(mine.refused[index]);
    }

    PostTotals postTotals() const
    {
        PostTotals totals;
        std::lock_guard<std::mutex> lock(registry->mutex);
        std::vector<const ThreadCounters *> all{&shared, &registry->retired};
        for (const auto &counters : registry->threads)
            all.push_back(counters.get());
        for (const ThreadCounters *counters : all) {
            for (std::size_t k = 0; k < MESSAGE_KINDS; ++k)
                totals.posted[k] += counters->posted[k].load(std::memory_order_relaxed);
            // Queued messages are counted only as queued (countQueued).
            totals.posted[MESSAGE_SOURCED] += counters->queued.load(std::memory_order_relaxed);
            for (std::size_t k = 0; k <= REFUSAL_KINDS; ++k)
                totals.refused[k] += counters->refused[k].load(std::memory_order_relaxed);
            totals.queued += counters->queued.load(std::memory_order_relaxed);
            totals.bytesCopied += counters->bytesCopied.load(std::memory_order_relaxed);
        }
        return totals;
    }

    // Delivery thread: one message handed to its receivers.
    void countDelivered() { zelk::bump(delivered); }
    // Stopping thread: queued messages dropped undelivered.
    void countDrained() { drained.fetch_add(1, std::memory_order_relaxed); }
    uint64_t deliveredCount() const { return delivered.load(std::memory_order_relaxed); }
    uint64_t drainedCount() const { return drained.load(std::memory_order_relaxed); }

    // Messages queued now.
    uint64_t queueDepth() const
    {
        const uint64_t gone = deliveredCount() + drainedCount();
        const uint64_t queued = postTotals().queued;
        return queued > gone ? queued - gone : 0;
    }
    // Samples the depth (scheduler cycle, report) and keeps the largest.
    uint64_t sampleDepth()
    {
        const uint64_t depth = queueDepth();
        uint64_t peak = peakDepth.load(std::memory_order_relaxed);
        while (depth > peak && !peakDepth.compare_exchange_weak(peak, depth, std::memory_order_relaxed)) {
        }
        return depth;
    }
    uint64_t peakDepthSampled() const { return peakDepth.load(std::memory_order_relaxed); }

    // Threads holding counters of their own now (ended threads hold none).
    std::size_t threadsCounted() const
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        return registry->threads.size();
    }

private:
    // One posting thread's counters; only that thread writes them. posted
    // counts every post but the queued ones, which count in queued.
    struct alignas(64) ThreadCounters {
        std::atomic<uint64_t> posted[MESSAGE_KINDS] = {};
        std::atomic<uint64_t> refused[REFUSAL_KINDS + 1] = {};
        std::atomic<uint64_t> queued{0};
        std::atomic<uint64_t> bytesCopied{0};
    };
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
                for (std::size_t k = 0; k < MESSAGE_KINDS; ++k)
                    zelk::bump(retired.posted[k], counters->posted[k].load(std::memory_order_relaxed));
                for (std::size_t k = 0; k <= REFUSAL_KINDS; ++k)
                    zelk::bump(retired.refused[k], counters->refused[k].load(std::memory_order_relaxed));
                zelk::bump(retired.queued, counters->queued.load(std::memory_order_relaxed));
                zelk::bump(retired.bytesCopied, counters->bytesCopied.load(std::memory_order_relaxed));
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
    alignas(64) std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> drained{0};
    std::atomic<uint64_t> peakDepth{0};
};

// Per plugin row: its calls. Deliveries are counted by the delivery thread,
// Read launches by whoever starts them (an add), and the time inside Write
// and IOCTL by the watchdog's samples on the scheduler thread.
struct PluginStatistics {
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> ioctls{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> sampledMs{0};   // cycles found inside its calls, in ms
    std::atomic<uint64_t> longestSeenMs{0}; // longest call the samples saw

    // Delivery thread: one Write or IOCTL call.
    void countCall(bool write) { zelk::bump(write ? writes : ioctls); }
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
