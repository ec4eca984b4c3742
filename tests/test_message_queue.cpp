// test_message_queue.cpp - the queue of messages waiting for delivery: oldest
// first, nothing lost or repeated while posters append during a take.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/message_queue.h"

namespace {

Message numbered(uint32_t source, uint32_t sequence)
{
    Message message = blankMessage(source, 0, 0);
    message.requestId = sequence;
    return message;
}

} // namespace

TEST(MessageQueue, TakesOldestFirstAndReportsEmpty)
{
    MessageQueue queue;
    EXPECT_FALSE(queue.takeAll([](const Message &) { FAIL(); }));
    for (uint32_t i = 1; i <= 5; ++i)
        ASSERT_TRUE(queue.push(numbered(1, i)));
    std::vector<uint32_t> order;
    EXPECT_TRUE(queue.takeAll([&](const Message &m) { order.push_back(m.requestId); }));
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(queue.takeAll([](const Message &) { FAIL(); }));
    ASSERT_TRUE(queue.push(numbered(1, 6))); // after the queue ran empty once
    order.clear();
    queue.takeAll([&](const Message &m) { order.push_back(m.requestId); });
    EXPECT_EQ(order, (std::vector<uint32_t>{6}));
    queue.push(numbered(1, 7)); // left queued: freed with the queue
}

TEST(MessageQueue, ConcurrentPostersKeepEachOnesOrderAndLoseNothing)
{
    constexpr uint32_t POSTERS = 4, EACH = 50000;
    MessageQueue queue;
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (uint32_t p = 0; p < POSTERS; ++p)
        posters.emplace_back([&, p] {
            while (!go)
                std::this_thread::yield();
            for (uint32_t i = 1; i <= EACH; ++i)
                queue.push(numbered(p, i));
        });
    std::vector<uint32_t> last(POSTERS, 0);
    uint64_t taken = 0;
    bool inOrder = true;
    go = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taken < uint64_t(POSTERS) * EACH && std::chrono::steady_clock::now() < deadline)
        queue.takeAll([&](const Message &m) {
            inOrder = inOrder && m.requestId == last[m.sourceId] + 1;
            last[m.sourceId] = m.requestId;
            ++taken;
        });
    for (std::thread &poster : posters)
        poster.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(taken, uint64_t(POSTERS) * EACH);
}
