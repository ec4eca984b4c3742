// test_message_queue.cpp - the queue of messages waiting for delivery: oldest
// first, nothing lost or repeated while posters append during a take; and
// with its trigger and delivery thread, no post left undelivered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bus_helpers.h"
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

namespace {

constexpr uint32_t QUEUE_POSTERS = 4, QUEUE_ROUNDS = 2000;

// The receiver's Write: the latest round seen of each poster, and whether
// each poster's rounds came in order.
struct RoundsSeen {
    std::atomic<uint32_t> last[QUEUE_POSTERS] = {};
    std::atomic<bool> outOfOrder{false};

    static void hook(void *request, void *, void *user)
    {
        auto *self = static_cast<RoundsSeen *>(user);
        const auto *write = static_cast<const WriteRequest *>(request);
        if (write->sourceId < 1 || write->sourceId > QUEUE_POSTERS)
            return; // the core's own notices
        uint32_t round;
        std::memcpy(&round, write->typeData, sizeof round);
        std::atomic<uint32_t> &last = self->last[write->sourceId - 1];
        if (round != last.load() + 1)
            self->outOfOrder = true;
        last.store(round);
    }
};

} // namespace

// The queue with the trigger and the real delivery thread: posters race, many
// of their posts find the trigger already set, and each poster waits until
// its message was delivered before it posts the next. A post whose wake-up
// is lost leaves its message queued and stalls its poster.
TEST(QueueAndTrigger, EveryPostIsDeliveredWhileRacingPostsFindTheTriggerSet)
{
    TestHome home;
    RoundsSeen seen; // outlives the core
    const std::string path = home.addFixture("receiver.so", "id 0x00060000\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
    FixturePlugin receiver(path, true);
    receiver.setHook(ENTRY_WRITE, &RoundsSeen::hook, &seen);
    RunningCore run(home);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<uint32_t> stalled{0};
    std::vector<std::thread> posters;
    for (uint32_t p = 1; p <= QUEUE_POSTERS; ++p)
        posters.emplace_back([&, p] {
            for (uint32_t round = 1; round <= QUEUE_ROUNDS; ++round) {
                Message message = makeMessage(p, FLAG_MASK2, 0);
                std::memcpy(message.typeData, &round, sizeof round);
                if (postTo(run.core, message).status != POST_OK) {
                    stalled.fetch_add(1);
                    return;
                }
                while (seen.last[p - 1].load() < round) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        stalled.fetch_add(1);
                        return;
                    }
                    std::this_thread::yield();
                }
            }
        });
    for (std::thread &poster : posters)
        poster.join();
    EXPECT_EQ(stalled.load(), 0u) << "posters whose message was never delivered";
    EXPECT_FALSE(seen.outOfOrder.load());
    for (uint32_t p = 0; p < QUEUE_POSTERS; ++p)
        EXPECT_EQ(seen.last[p].load(), QUEUE_ROUNDS) << "poster " << p + 1;
    run.stop();
}

TEST(MessageQueue, RecycledNodesServeTheNextQueueAndCarryOnlyTheirNewRecord)
{
    // Enough messages to fill several chains of spare nodes, taken in rounds
    // so that nodes go round between poster and consumer.
    constexpr uint32_t ROUNDS = 20, EACH = 300;
    for (int queueNumber = 0; queueNumber < 3; ++queueNumber) {
        auto queue = std::make_unique<MessageQueue>();
        std::vector<uint32_t> order;
        for (uint32_t round = 0; round < ROUNDS; ++round) {
            std::thread poster([&] {
                for (uint32_t i = 0; i < EACH; ++i)
                    ASSERT_TRUE(queue->push(numbered(uint32_t(queueNumber), round * EACH + i + 1)));
            });
            poster.join();
            queue->takeAll([&](const Message &m) {
                EXPECT_EQ(m.sourceId, uint32_t(queueNumber));
                order.push_back(m.requestId);
            });
        }
        // The main thread's own cache keeps nodes of this queue after it is gone.
        for (uint32_t i = 0; i < EACH; ++i)
            ASSERT_TRUE(queue->push(numbered(uint32_t(queueNumber), 0)));
        queue->takeAll([](const Message &) {});
        ASSERT_EQ(order.size(), size_t(ROUNDS) * EACH);
        for (size_t i = 0; i < order.size(); ++i)
            ASSERT_EQ(order[i], uint32_t(i + 1));
        queue.reset();
    }
}
