// statistics_board.h - the core's statistics as other threads see them.
//
// The bus counts into counters with one writer each (statistics/bus_statistics.h).
// What a plugin may read at any time, from any thread, without a lock that
// posting or delivery takes, is kept here:
//   - the plugin rows, published once every plugin is open and withdrawn
//     before the first Unload; a published set is never freed while the
//     core lives, so a reader never finds its rows gone;
//   - the sources plugins registered by name, each with a row of its own;
//   - the unattributed row: posts that are no loaded plugin's or source's;
//   - the scheduler's sample of the numbers that need the bus's locks;
//   - the watchdog's view of the delivery thread's current call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "statistics/counter_places.h"
#include "statistics/plugin_counts.h"
#include "plugin_rules/plugin_description_text.h"
#include <zelkserver/plugin_statistics.h>
#include "statistics/source_registry.h"

// One plugin row as published: its counters (shared with the table row) and
// copies of what describes it.
struct PublishedRow {
    std::shared_ptr<PluginStatistics> counters;
    uint32_t id = 0;
    bool opened = false;
    int32_t openCode = 0;
    int64_t loadTime = 0;
    int64_t openTime = 0;
    std::string fileName;
    PluginDescriptionText description;
};

// The rows of one start of the core, in table order, with a look-up by ID.
class PublishedRows {
public:
    explicit PublishedRows(std::vector<PublishedRow> rows);
    std::size_t size() const { return rows.size(); }
    const PublishedRow &operator[](std::size_t index) const { return rows[index]; }
    // The counters of the plugin with this ID; null when no row has it.
    PluginStatistics *countersOf(uint32_t id) const;

    // The plugins the quarantine kept out at this start, in load order.
    std::vector<ZelkQuarantinedPlugin> quarantined;

private:
    std::vector<PublishedRow> rows;
    std::vector<std::pair<uint32_t, PluginStatistics *>> byId; // sorted by ID
};

class StatisticsBoard {
public:
    // Starting thread, before delivery starts / after it has stopped.
    void publish(std::unique_ptr<PublishedRows> rows);
    void withdraw() { current.store(nullptr, std::memory_order_release); }
    // The rows now; null before they are published and after withdraw.
    const PublishedRows *rows() const { return current.load(std::memory_order_acquire); }
    PluginStatistics &unattributed() { return unattributedRow; }
    const PluginStatistics &unattributed() const { return unattributedRow; }
    SourceRegistry &sources() { return registered; }
    const SourceRegistry &sources() const { return registered; }

    // Delivery thread: a delivered message counts as posted for its source's
    // row (postedSourced). The source of the previous message is remembered,
    // so a run of one source's messages costs a compare and a plain store each.
    void countPostedSourcedBy(uint32_t sourceId)
    {
        if (sourceId != lastSource)
            lookUpSource(sourceId);
        lastCounters->countPostedSourced();
    }
    // Posting thread: a refused post counts for its source's row when it is
    // a plugin's or a registered source's sourced message, else for the
    // unattributed row.
    void countRefused(int kind, int32_t status, uint32_t sourceId);

    // Scheduler thread: the sampled values of the bus block.
    void storeSample(const BusCounts &counts);
    // Any thread: a sampled value, and the number of samples so far.
    uint64_t sampled(BusCounter counter) const { return sample[counter].load(std::memory_order_relaxed); }
    uint64_t sampleNumber() const { return samples.load(std::memory_order_acquire); }

    // Watchdog (scheduler thread), at each look: the call it watches and how
    // long it has seen it inside, by its own clock; 0 when none.
    void watching(uint64_t call, int64_t insideMs)
    {
        watchedInsideMs.store(insideMs, std::memory_order_relaxed);
        watchedCall.store(call, std::memory_order_release);
    }
    // Any thread: how long the watchdog's latest look saw call inside (0
    // when it does not watch that call).
    int64_t insideMs(uint64_t call) const;

    // Starting thread: the core starts now; any thread: seconds since.
    void noteStart() { startedAtMs.store(monotonicMs(), std::memory_order_relaxed); }
    uint64_t uptimeSeconds() const
    {
        const int64_t since = monotonicMs() - startedAtMs.load(std::memory_order_relaxed);
        return since > 0 ? uint64_t(since / 1000) : 0;
    }
    static int64_t monotonicMs() { return zelk::monotonicMs(); }

    // Scheduler thread, at its start: the throttling setting it read and the
    // threshold; at each memory sample (while throttling is enabled): what
    // the allocator said.
    void noteThrottlingEnabled(bool enabled) { throttlingEnabled.store(enabled, std::memory_order_relaxed); }
    bool throttlingIsEnabled() const { return throttlingEnabled.load(std::memory_order_relaxed); }
    void noteThreshold(uint64_t bytes) { threshold.store(bytes, std::memory_order_relaxed); }
    void noteAllocated(bool known, uint64_t bytes)
    {
        allocated.store(known ? bytes : 0, std::memory_order_relaxed);
        allocatedKnown.store(known, std::memory_order_relaxed);
    }
    struct Memory {
        bool allocatedKnown = false;
        uint64_t allocated = 0;
        uint64_t threshold = 0;
    };
    Memory memory() const
    {
        return {allocatedKnown.load(std::memory_order_relaxed), allocated.load(std::memory_order_relaxed),
                threshold.load(std::memory_order_relaxed)};
    }

private:
    __attribute__((noinline)) void lookUpSource(uint32_t sourceId);
    // The row of a plugin or registered source; null for any other ID.
    PluginStatistics *rowOf(uint32_t sourceId) const;

    std::atomic<const PublishedRows *> current{nullptr};
    std::mutex publishedMutex; // starting and stopping thread only
    std::vector<std::unique_ptr<PublishedRows>> everPublished;
    PluginStatistics unattributedRow;
    SourceRegistry registered;
    CounterSlots<BusCounter, BUS_COUNTERS> sample;
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> watchedCall{0};
    std::atomic<int64_t> watchedInsideMs{0};
    std::atomic<int64_t> startedAtMs{monotonicMs()};
    std::atomic<bool> throttlingEnabled{false};
    std::atomic<bool> allocatedKnown{false};
    std::atomic<uint64_t> allocated{0};
    std::atomic<uint64_t> threshold{0};
    // Delivery thread only. A queued message never has source 0.
    uint32_t lastSource = 0;
    PluginStatistics *lastCounters = &unattributedRow;
    std::set<uint32_t> unknownSeen; // sources of no plugin or registration, logged once
};
