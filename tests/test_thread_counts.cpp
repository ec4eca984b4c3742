// test_thread_counts.cpp - counters each thread keeps for itself: the sum is
// exact over threads that ended, threads that count into two sets in turn,
// and counts made from a thread's exit handlers after its own block went.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "threads/thread_counts.h"

namespace {

struct CountsA;
struct CountsB;
using Counts = zelk::ThreadCounts<2, CountsA>;

// Counts from a thread's exit handlers, made when the thread ends.
struct CountAtExit {
    Counts *counts = nullptr;
    ~CountAtExit()
    {
        if (counts != nullptr)
            counts->add(1, 5);
    }
};

} // namespace

TEST(ThreadCounts, SumsEveryCountOfLiveAndEndedThreads)
{
    Counts counts;
    constexpr int THREADS = 40, EACH = 10000;
    for (int round = 0; round < 3; ++round) { // threads end and new ones take their place
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < EACH; ++i)
                    counts.add(0);
                counts.add(1, 3);
            });
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(counts.sum(0), uint64_t(round + 1) * THREADS * EACH);
        EXPECT_EQ(counts.sum(1), uint64_t(round + 1) * THREADS * 3);
    }
    counts.add(0, 7); // the test's own thread, still alive
    EXPECT_EQ(counts.sum(0), uint64_t(3) * THREADS * EACH + 7);
}

TEST(ThreadCounts, AThreadCountingIntoTwoSetsInTurnLosesNothing)
{
    Counts first, second;
    zelk::ThreadCounts<1, CountsB> other; // another owner's blocks stay apart
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i) {
            (i % 3 == 0 ? second : first).add(0);
            other.add(0);
        }
    });
    worker.join();
    EXPECT_EQ(first.sum(0) + second.sum(0), 1000u);
    EXPECT_EQ(second.sum(0), 334u);
    EXPECT_EQ(other.sum(0), 1000u);
}

TEST(ThreadCounts, CountsFromExitHandlersAfterTheBlockWentAreKept)
{
    Counts counts;
    std::thread worker([&] {
        // Made before the thread's first count, so destroyed after its block.
        static thread_local CountAtExit atExit;
        atExit.counts = &counts;
        counts.add(1);
    });
    worker.join();
    EXPECT_EQ(counts.sum(1), 6u);
}
