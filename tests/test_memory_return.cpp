// test_memory_return.cpp - freed memory goes back to the system when
// throttling ends and after a large drain, on a thread that is neither the
// delivery thread nor the scheduler thread.
#include <atomic>
#include <pthread.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "supervision/memory_return.h"
#include "supervision_fakes.h"

namespace {

struct Sample {
    uint64_t allocated;
    bool wasLow;
    bool low;
    bool returns;
};

struct WatchCase {
    const char *name;
    std::vector<Sample> samples;
};

TEST(FreeMemoryReturn, ReturnsWhenThrottlingEndsOrAfterALargeDrain)
{
    const uint64_t drain = DRAIN_RETURN_BYTES;
    const WatchCase cases[] = {
        {"steady memory", {{100 * MiB, false, false, false}, {100 * MiB, false, false, false}}},
        {"throttling ends",
         {{3 * GiB, false, true, false}, {3 * GiB, true, true, false}, {3 * GiB - MiB, true, false, true}}},
        {"drain of exactly the amount",
         {{500 * MiB, false, false, false}, {500 * MiB - drain, false, false, false}}},
        {"drain of one byte more",
         {{500 * MiB, false, false, false}, {500 * MiB - drain - 1, false, false, true}}},
        {"a drain in small steps counts from the peak",
         {{500 * MiB, false, false, false},
          {470 * MiB, false, false, false},
          {440 * MiB, false, false, false},
          {420 * MiB, false, false, true},
          {400 * MiB, false, false, false}}},
        {"growth after a return starts a new peak",
         {{500 * MiB, false, false, false},
          {100 * MiB, false, false, true},
          {300 * MiB, false, false, false},
          {200 * MiB, false, false, true}}},
    };
    for (const WatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        FreeMemoryWatch watch;
        for (size_t index = 0; index < c.samples.size(); ++index) {
            const Sample &s = c.samples[index];
            EXPECT_EQ(watch.afterSample(s.allocated, s.wasLow, s.low), s.returns) << "sample " << index;
        }
    }
}

// The real scheduler on a fake host: a burst above the threshold that drains
// back below it makes the allocator return its free memory, once, on a thread
// of its own.
TEST(FreeMemoryReturn, SchedulerReturnsMemoryAfterABurstOnItsOwnThread)
{
    TestHome home;
    FakeHost host;
    host.ram = 1 * GiB; // threshold 1 GiB
    host.ticking = true;
    Core core(home.exeFileName());
    host.install(core.hostProbe());
    std::atomic<int> returns{0};
    std::atomic<bool> onOtherThread{true};
    std::atomic<pthread_t> schedulerThread{};
    const auto readClock = core.hostProbe().now;
    core.hostProbe().now = [&, readClock] {
        schedulerThread = pthread_self();
        return readClock();
    };
    core.hostProbe().releaseFreeMemory = [&] {
        if (pthread_equal(pthread_self(), schedulerThread.load()))
            onOtherThread = false;
        returns.fetch_add(1);
    };

    host.allocated = 200 * MiB;
    core.Start();
    ASSERT_TRUE(host.waitClockReads(3));
    EXPECT_EQ(returns.load(), 0);
    host.allocated = 2 * GiB; // the burst
    ASSERT_TRUE(waitUntil([&] { return core.isThrottling(); }));
    EXPECT_EQ(returns.load(), 0);
    host.allocated = 200 * MiB; // drained
    EXPECT_TRUE(waitUntil([&] { return !core.isThrottling() && returns.load() == 1; }));
    ASSERT_TRUE(host.waitClockReads(5));
    EXPECT_EQ(returns.load(), 1) << "steady memory after the return gives nothing back again";
    core.Stop();
    EXPECT_TRUE(onOtherThread.load());
}

} // namespace
