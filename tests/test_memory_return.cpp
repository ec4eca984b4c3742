// test_memory_return.cpp - freed memory goes back to the system when
// throttling ends and when the allocator keeps much memory free after a
// drain, on a thread that is neither the delivery nor the scheduler thread.
#include <atomic>
#include <pthread.h>

#include <gtest/gtest.h>

#include "core/core.h"
#include "supervision/supervision.h"
#include "supervision/memory_return.h"
#include "supervision_fakes.h"

namespace {

struct ReturnCase {
    const char *name;
    bool wasLow, low, freeKnown;
    uint64_t keptFree;
    bool returns;
};

TEST(FreeMemoryReturn, ReturnsWhenThrottlingEndsOrTooMuchIsKeptFree)
{
    const uint64_t amount = DRAIN_RETURN_BYTES;
    const ReturnCase cases[] = {
        {"steady, little kept free", false, false, true, 4 * MiB, false},
        {"throttling ends", true, false, true, 0, true},
        {"throttling goes on", true, true, true, 0, false},
        {"throttling begins", false, true, true, 0, false},
        {"exactly the amount kept free", false, false, true, amount, false},
        {"one byte more kept free", false, false, true, amount + 1, true},
        {"the allocator cannot tell", false, false, false, 3 * GiB, false},
        {"throttling ends, the allocator cannot tell", true, false, false, 0, true},
    };
    for (const ReturnCase &c : cases)
        EXPECT_EQ(freeMemoryReturnDue(c.wasLow, c.low, c.freeKnown, c.keptFree), c.returns) << c.name;
}

// The real scheduler on a fake host: a burst above the threshold that drains
// back below it makes the allocator return its free memory, once, on a thread
// of its own; so does a drain that leaves much memory kept free.
TEST(FreeMemoryReturn, SchedulerReturnsMemoryAfterABurstOnItsOwnThread)
{
    TestHome home;
    FakeHost host;
    host.ram = 1 * GiB; // threshold 1 GiB
    host.ticking = true;
    Core core(home.exeFileName());
    host.install(core.supervision().hostProbe());
    std::atomic<int> returns{0};
    std::atomic<bool> onOtherThread{true};
    std::atomic<pthread_t> schedulerThread{};
    const auto readClock = core.supervision().hostProbe().now;
    core.supervision().hostProbe().now = [&, readClock] {
        schedulerThread = pthread_self();
        return readClock();
    };
    std::atomic<uint64_t> keptFree{0};
    core.supervision().hostProbe().freeBytes = [&](uint64_t &bytes) {
        bytes = keptFree.load();
        return true;
    };
    core.supervision().hostProbe().releaseFreeMemory = [&] {
        if (pthread_equal(pthread_self(), schedulerThread.load()))
            onOtherThread = false;
        keptFree = 0;
        returns.fetch_add(1);
    };

    host.allocated = 200 * MiB;
    core.Start();
    ASSERT_TRUE(host.waitClockReads(3));
    EXPECT_EQ(returns.load(), 0);
    host.allocated = 2 * GiB; // the burst
    ASSERT_TRUE(waitUntil([&] { return core.supervision().throttling().isThrottling(); }));
    EXPECT_EQ(returns.load(), 0);
    host.allocated = 200 * MiB; // drained
    EXPECT_TRUE(waitUntil([&] { return !core.supervision().throttling().isThrottling() && returns.load() == 1; }));
    ASSERT_TRUE(host.waitClockReads(5));
    EXPECT_EQ(returns.load(), 1) << "steady memory after the return gives nothing back again";
    keptFree = 100 * MiB; // a burst too short to be sampled, drained
    EXPECT_TRUE(waitUntil([&] { return returns.load() == 2; }));
    ASSERT_TRUE(host.waitClockReads(5));
    EXPECT_EQ(returns.load(), 2);
    core.Stop();
    EXPECT_TRUE(onOtherThread.load());
}

} // namespace
