// counter_places.h - where each counter of the statistics tables lives in a
// block of counters, and the blocks' values and slots.
//
// Counting must not slow the bus: every counter has one writer, so a count
// is a relaxed load and store, never a locked instruction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

// Every way a queued message leaves the queue, each counted in a place of the
// bus table of its own. The queue depth is what was queued less all of them,
// so a new way out is one more line here (with its counter in the table).
inline constexpr BusCounter QUEUE_EXITS[] = {
    BusCounter::delivered, // handed to its receivers
    BusCounter::drained,   // dropped undelivered when the bus stops
};

// Messages queued now, from the totals.
inline uint64_t queueDepth(const BusCounts &totals)
{
    uint64_t gone = 0;
    for (BusCounter exit : QUEUE_EXITS)
        gone += totals[exit];
    const uint64_t queued = totals[BusCounter::queued];
    return queued > gone ? queued - gone : 0;
}
