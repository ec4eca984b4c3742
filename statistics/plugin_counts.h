// plugin_counts.h - one plugin row's counters: its calls and its posts.
#pragma once

#include <atomic>
#include <cstdint>

#include "statistics/counter_places.h"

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
    // Delivery thread: one of the row's own (sourced) messages delivered,
    // which is when a queued post counts as posted.
    void countPostedSourced() { zelk::bump((*this)[PluginCounter::postedSourced]); }
    // Any posting thread: one of the row's posts refused.
    void countRefused(int kind, int32_t status)
    {
        (*this)[refusedPlace<PluginCounter>(status)].fetch_add(1, std::memory_order_relaxed);
        if (kind == MESSAGE_SOURCED)
            refusedSourced.fetch_add(1, std::memory_order_relaxed);
    }
};
