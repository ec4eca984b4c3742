// test_post_gate.cpp - the bus's post gate: once close returns no post is
// inside and none is let in, and everything done inside before is seen by
// the closer; with more posting threads than the gate has places.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/post_gate.h"

TEST(PostGate, CloseWaitsForThePostsInsideAndLetsNoneInAfter)
{
    // More threads than places: the last ones count in the shared word.
    constexpr int THREADS = 72;
    for (int round = 0; round < 8; ++round) {
        PostGate gate;
        std::atomic<bool> closeReturned{false};
        std::atomic<int> ready{0}, letInAfterClose{0};
        uint64_t workInside[THREADS] = {}; // written inside the gate only
        std::vector<std::thread> posters;
        for (int t = 0; t < THREADS; ++t)
            posters.emplace_back([&, t] {
                ready.fetch_add(1);
                for (;;) {
                    const PostGatePass pass(gate);
                    if (!pass)
                        return;
                    if (closeReturned.load())
                        letInAfterClose.fetch_add(1);
                    ++workInside[t];
                }
            });
        while (ready.load() < THREADS)
            std::this_thread::yield();
        gate.close();
        uint64_t seen[THREADS];
        for (int t = 0; t < THREADS; ++t)
            seen[t] = workInside[t];
        closeReturned.store(true);
        for (std::thread &poster : posters)
            poster.join();
        EXPECT_EQ(letInAfterClose.load(), 0) << "round " << round;
        for (int t = 0; t < THREADS; ++t)
            EXPECT_EQ(workInside[t], seen[t]) << "a post went on inside after the gate closed, round " << round;
    }
}
