// test_threads.cpp - the thread layer: trigger, semaphore, stop signal, relax,
// finished flag and self-deleting threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "threads/sync.h"
#include "threads/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records the order of its steps; optionally relaxes once in its body.
class StepThread : public zelk::Thread {
public:
    explicit StepThread(bool autofree, int relaxMs = 0, std::atomic<int> *deleted = nullptr)
        : zelk::Thread(autofree), relaxMs(relaxMs), deleted(deleted)
    {
    }
    ~StepThread() override
    {
        if (deleted)
            deleted->fetch_add(1);
    }
    std::atomic<int> steps{0};
    std::atomic<bool> relaxSignalled{false};
    std::atomic<bool> cleanupSawFinished{true};

protected:
    void execute() override
    {
        if (relaxMs)
            relaxSignalled = relax(relaxMs);
        steps = 1;
    }
    void cleanup() override
    {
        cleanupSawFinished = finished();
        steps = steps * 10 + 2;
    }

private:
    int relaxMs;
    std::atomic<int> *deleted;
};

} // namespace

TEST(Trigger, PostBeforeWaitIsKeptAndPostsCoalesce)
{
    zelk::Trigger trigger;
    trigger.post();
    trigger.post();
    trigger.wait(); // returns at once: the earlier posts left it set
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        trigger.wait();
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke) << "two posts before one wait leave nothing for a second wait";
    trigger.post();
    EXPECT_TRUE(waitUntil([&] { return woke.load(); }));
    waiter.join();
}

TEST(Trigger, LosesNoWakeUpUnderRacingPosts)
{
    zelk::Trigger trigger;
    constexpr int POSTS = 200000;
    std::atomic<int> produced{0};
    std::atomic<bool> sawAll{false};
    std::thread consumer([&] {
        while (produced.load() < POSTS)
            trigger.wait();
        sawAll = true;
    });
    for (int i = 0; i < POSTS; ++i) {
        produced.fetch_add(1);
        trigger.post();
    }
    EXPECT_TRUE(waitUntil([&] { return sawAll.load(); }, 10000));
    if (!sawAll) {
        produced = POSTS;
        trigger.post();
    }
    consumer.join();
}

TEST(Semaphore, CountsUnitsAcrossThreads)
{
    zelk::Semaphore semaphore(2);
    semaphore.wait();
    semaphore.wait();
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            semaphore.wait();
            taken.fetch_add(1);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(taken.load(), 0) << "no unit is left after two waits on a count of 2";
    for (int i = 0; i < 3; ++i)
        semaphore.post();
    EXPECT_TRUE(waitUntil([&] { return taken.load() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken.load(), 3) << "three posts let exactly three waiters through";
    semaphore.post();
    for (std::thread &waiter : waiters)
        waiter.join();
}

TEST(Semaphore, PingPongNeverStalls)
{
    zelk::Semaphore ping(0), pong(0);
    constexpr int ROUNDS = 20000;
    std::thread partner([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            ping.wait();
            pong.post();
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        ping.post();
        pong.wait();
    }
    partner.join();
}

TEST(Thread, RunsBodyThenCleanupThenSetsFinished)
{
    StepThread thread(false);
    EXPECT_FALSE(thread.finished());
    thread.start();
    ASSERT_TRUE(waitUntil([&] { return thread.finished(); }));
    EXPECT_EQ(thread.steps.load(), 12);
    EXPECT_FALSE(thread.cleanupSawFinished.load());
}

TEST(Thread, SignalCutsRelaxShortEvenWhenItComesFirst)
{
    StepThread waiting(false, 60000);
    waiting.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto signalledAt = Clock::now();
    waiting.signal();
    ASSERT_TRUE(waitUntil([&] { return waiting.finished(); }));
    EXPECT_TRUE(waiting.relaxSignalled.load());
    EXPECT_LT(Clock::now() - signalledAt, std::chrono::seconds(5));

    StepThread early(false, 60000);
    early.signal(); // before the thread even runs
    early.start();
    ASSERT_TRUE(waitUntil([&] { return early.finished(); }));
    EXPECT_TRUE(early.relaxSignalled.load());
}

TEST(Thread, RelaxWithoutSignalWaitsItsTime)
{
    StepThread thread(false, 30);
    thread.start();
    ASSERT_TRUE(waitUntil([&] { return thread.finished(); }));
    EXPECT_FALSE(thread.relaxSignalled.load());
}

TEST(Thread, AutofreeThreadDeletesItself)
{
    std::atomic<int> deleted{0};
    (new StepThread(true, 0, &deleted))->start();
    EXPECT_TRUE(waitUntil([&] { return deleted.load() == 1; }));
}
