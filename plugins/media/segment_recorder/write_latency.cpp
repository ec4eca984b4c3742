// write_latency.cpp - the log-linear histogram of capture-to-write times.
#include "write_latency.h"

#include <algorithm>
#include <cmath>

// From 16 up, the top five bits pick the bucket: 100 has power 6 and shift 2, 100 >> 2 is 25, so
// step 9 and bucket 16 + 32 + 9 = 57.
int WriteLatency::bucketOf(uint64_t us)
{
    if (us < uint64_t(STEPS))
        return int(us);
    // Zero has returned above; __builtin_clzll is undefined for it.
    const int power = 63 - __builtin_clzll(us); // 4 and up
    const int shift = power - 4;
    const int step = int(us >> shift) - STEPS; // 0..15
    return STEPS + shift * STEPS + step;
}

uint64_t WriteLatency::topOf(int bucket)
{
    if (bucket < STEPS)
        return uint64_t(bucket);
    const int shift = (bucket - STEPS) / STEPS;
    const uint64_t step = uint64_t((bucket - STEPS) % STEPS);
    // One below the next step's start: bucket 57 gives (26 << 2) - 1 = 103.
    return ((uint64_t(STEPS) + step + 1) << shift) - 1;
}

void WriteLatency::add(int64_t nanoseconds)
{
    const uint64_t us = nanoseconds > 0 ? uint64_t(nanoseconds) / 1000 : 0;
    ++counts[size_t(bucketOf(us))];
    ++count;
    if (us > largest)
        largest = us;
}

void WriteLatency::clear()
{
    counts.fill(0);
    count = 0;
    largest = 0;
}

uint64_t WriteLatency::percentileUs(double fraction) const
{
    if (count == 0)
        return 0;
    // At least 1, or a fraction of 0 would stop at an empty first bucket.
    const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(fraction * double(count))));
    uint64_t seen = 0;
    for (int bucket = 0; bucket < BUCKETS; ++bucket) {
        seen += counts[size_t(bucket)];
        // A lone frame of 100 µs reports 100, not its bucket's 103.
        if (seen >= rank)
            return std::min(topOf(bucket), largest);
    }
    return largest;
}
