// test_statistics.cpp - the bus's post counters: every post counted once,
// also after its thread ended, and an ended thread keeps no counters alive.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "statistics/bus_statistics.h"

TEST(BusStatistics, EndedThreadsKeepTheirCountsAndLetGoOfTheirCounters)
{
    // Keep this a multiple of 30: 300 / 30 gives 10 rounds of 30 threads, and a remainder would
    // start fewer threads than the totals below expect.
    constexpr int THREADS = 300;
    BusStatistics statistics;
    for (int round = 0; round < THREADS / 30; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 30; ++i)
            threads.emplace_back([&] {
                statistics.countQueued(10);
                statistics.countOther(MESSAGE_REQUEST, POST_OK);
                statistics.countOther(MESSAGE_SOURCED, POST_THROTTLED);
            });
        for (std::thread &thread : threads)
            thread.join();
    }
    // Holds only after the joins, since a running thread that has counted still has counters here.
    EXPECT_EQ(statistics.threadsCounted(), 0u);
    const BusCounts totals = statistics.totals();
    // An accepted request goes through countOther and leaves queued alone, so this stays at one
    // per thread.
    EXPECT_EQ(totals[BusCounter::queued], uint64_t(THREADS));
    EXPECT_EQ(totals[BusCounter::payloadBytesCopied], uint64_t(THREADS) * 10);
    EXPECT_EQ(totals[BusCounter::postedRequests], uint64_t(THREADS));
    EXPECT_EQ(totals[BusCounter::postedSourced], uint64_t(THREADS) * 2); // one queued, one refused
    EXPECT_EQ(totals[BusCounter::refusedThrottled], uint64_t(THREADS));
}

TEST(BusStatistics, ThreadMovingToAnotherCoreLeavesItsCountsWithTheFirst)
{
    BusStatistics first, second;
    std::thread([&] {
        first.countQueued(5);
        // Checked inside the thread, because once it ends both numbers fall to 0.
        EXPECT_EQ(first.threadsCounted(), 1u);
        second.countQueued(7);
        EXPECT_EQ(first.threadsCounted(), 0u);
        EXPECT_EQ(second.threadsCounted(), 1u);
        first.countQueued(1); // and back again
    }).join();
    // Coming back adds to what the first already holds: 2 posts, 5 + 1 = 6 bytes.
    EXPECT_EQ(first.totals()[BusCounter::queued], 2u);
    EXPECT_EQ(first.totals()[BusCounter::payloadBytesCopied], 6u);
    EXPECT_EQ(second.totals()[BusCounter::queued], 1u);
    EXPECT_EQ(first.threadsCounted() + second.threadsCounted(), 0u);
}

TEST(BusStatistics, DeliverySideCountsAreInTheTotalsAndTheDepth)
{
    BusStatistics statistics;
    // The posting thread has ended before the depth is read, so the depth must include counts that
    // outlive their thread.
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            statistics.countQueued(1);
    }).join();
    statistics.countDelivered();
    statistics.countDrained();
    const BusCounts totals = statistics.totals();
    EXPECT_EQ(totals[BusCounter::delivered], 1u);
    EXPECT_EQ(totals[BusCounter::drained], 1u);
    // 3 queued, less 1 delivered and 1 drained, leaves 1.
    EXPECT_EQ(BusStatistics::queueDepth(totals), 1u);
    EXPECT_EQ(statistics.queueDepth(), 1u);
}
