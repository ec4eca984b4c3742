// write_latency.h - how long a stream's frames took from capture (the
// header's monotonicNs, stamped by the source right before its post) to
// their write into the segment file. A histogram per segment, 4 KiB
// whatever the segment's length: exact below 16 µs, then 16 steps per
// power of two (a percentile is at most 1/16 above the true one).
#pragma once

#include <array>
#include <cstdint>

class WriteLatency {
public:
    // One frame written nanoseconds after its capture (negative counts as 0).
    void add(int64_t nanoseconds);
    void clear();

    uint64_t frames() const { return count; }
    // The latency that fraction (0..1] of the frames did not exceed, in µs:
    // the top of its step, never above the largest.
    uint64_t percentileUs(double fraction) const;
    uint64_t maxUs() const { return largest; }

private:
    static constexpr int STEPS = 16; // per power of two
    static constexpr int BUCKETS = STEPS + (64 - 4) * STEPS;

    static int bucketOf(uint64_t us);
    static uint64_t topOf(int bucket);

    std::array<uint32_t, BUCKETS> counts{};
    uint64_t count = 0;
    uint64_t largest = 0;
};
