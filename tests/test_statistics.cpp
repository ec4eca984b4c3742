// test_statistics.cpp - the bus's post counters: every post counted once,
// also after its thread ended, and an ended thread keeps no counters alive.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "diagnostics/statistics.h"

TEST(BusStatistics, EndedThreadsKeepTheirCountsAndLetGoOfTheirCounters)
{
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
    EXPECT_EQ(statistics.threadsCounted(), 0u);
    const PostTotals totals = statistics.postTotals();
    EXPECT_EQ(totals.queued, uint64_t(THREADS));
    EXPECT_EQ(totals.bytesCopied, uint64_t(THREADS) * 10);
    EXPECT_EQ(totals.posted[MESSAGE_REQUEST], uint64_t(THREADS));
    EXPECT_EQ(totals.posted[MESSAGE_SOURCED], uint64_t(THREADS) * 2); // one queued, one refused
    EXPECT_EQ(totals.refused[3], uint64_t(THREADS)); // POST_THROTTLED's place
}

TEST(BusStatistics, ThreadMovingToAnotherCoreLeavesItsCountsWithTheFirst)
{
    BusStatistics first, second;
    std::thread([&] {
        first.countQueued(5);
        EXPECT_EQ(first.threadsCounted(), 1u);
        second.countQueued(7);
        EXPECT_EQ(first.threadsCounted(), 0u);
        EXPECT_EQ(second.threadsCounted(), 1u);
        first.countQueued(1); // and back again
    }).join();
    EXPECT_EQ(first.postTotals().queued, 2u);
    EXPECT_EQ(first.postTotals().bytesCopied, 6u);
    EXPECT_EQ(second.postTotals().queued, 1u);
    EXPECT_EQ(first.threadsCounted() + second.threadsCounted(), 0u);
}
