// recent.h - what the endpoint keeps between answers: the core's latest
// notices and a few minutes of once-a-second samples for the page's charts.
//
// Written by the delivery thread (notices, in Write) and the sampler thread
// (samples), read by the HTTP thread: each list has its own mutex, held only
// to add one entry or copy the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

template <typename Entry>
class Recent {
public:
    explicit Recent(std::size_t keep) : keep(keep) {}

    void add(Entry entry)
    {
        std::lock_guard<std::mutex> held(mutex);
        entries.push_back(std::move(entry));
        while (entries.size() > keep)
            entries.pop_front();
    }
    // Oldest first.
    std::vector<Entry> list() const
    {
        std::lock_guard<std::mutex> held(mutex);
        return std::vector<Entry>(entries.begin(), entries.end());
    }

private:
    const std::size_t keep;
    mutable std::mutex mutex;
    std::deque<Entry> entries;
};

// One text notice of the core (a clock jump, memory low or ok).
struct Notice {
    int64_t timeMs = 0; // wall clock when it was delivered, ms since 1970
    std::string text;
};

// One second of the bus, for the charts.
struct Sample {
    int64_t timeMs = 0;
    double deliveredPerSecond = 0;
    double postedPerSecond = 0;
    uint64_t allocatedBytes = 0;
    bool allocatedKnown = false;
    uint64_t thresholdBytes = 0;
    // Each plugin's time inside its calls so far (milliseconds, by file
    // name): the share of delivery time comes from two samples' difference.
    std::vector<std::pair<std::string, uint64_t>> insideMs;
};

constexpr std::size_t NOTICES_KEPT = 50;
constexpr std::size_t SAMPLES_KEPT = 300; // five minutes
