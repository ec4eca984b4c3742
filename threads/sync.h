// sync.h - counting semaphore, auto-reset trigger and millisecond sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace zelk {

// Counting semaphore: wait takes one unit (blocking while there is none),
// post adds one and wakes one waiter. A thread cancelled while it waits takes
// no unit and leaves the counts as they were. Like the trigger, a waiter looks for a
// unit for a short while before it goes to sleep, and a post only signals the
// condition variable while someone sleeps on it.
class Semaphore {
public:
    explicit Semaphore(int initialCount);
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    void wait();
    // Like wait, but gives up after the milliseconds: true when a unit was taken.
    bool waitFor(int milliseconds);
    // Takes a unit only if one is there now.
    bool tryWait() { return tryTake(); }
    void post();

private:
    bool tryTake();

    std::mutex mutex;
    std::condition_variable available;
    std::atomic<int> count;
    std::atomic<int> sleepers{0};
};

// Auto-reset event: post sets it and wakes one waiter; wait blocks until it
// is set and clears it on return. A post with nobody waiting stays set for the
// next wait, so no wake-up is ever lost. Posting is cheap when the waiter is
// busy: the condition variable is only signalled while someone sleeps on it.
// A waiter looks for a post for a while before it goes to sleep (by default
// about as long as the semaphore's look, or as long as the constructor is
// told), so a steady stream of posts rarely has to wake it from the kernel.
class Trigger {
public:
    Trigger() = default;
    explicit Trigger(int lookMicroseconds) : lookNs(int64_t(lookMicroseconds) * 1000) {}
    Trigger(const Trigger &) = delete;
    Trigger &operator=(const Trigger &) = delete;

    // A look at the waiter's own work besides the trigger (the queue it
    // drains, say): true when there is some. Null: the trigger alone.
    struct WorkLook {
        bool (*look)(const void *context);
        const void *context;
        bool found() const { return look != nullptr && look(context); }
    };

    void post();
    // For work that the waiter looks at itself (waitAdaptively's WorkLook):
    // an awake waiter finds it without the trigger, so only a sleeping one
    // is posted to. Posters then stay off the trigger's cache line, which
    // the spinning waiter reads, while the waiter is awake. The work must
    // have been announced by a seq_cst read-modify-write, which the waiter's
    // look reads with seq_cst.
    void postIfAsleep();
    void wait();
    // For a trigger with one waiter, which calls only this. It spins first
    // only when spinning pays: when at least SPIN_AFTER_ANSWERED of the last
    // 8 waits were answered within the look (a steady stream), and then
    // only about twice as long as those answers took (at least a kernel
    // wake-up's worth, at most the look). Otherwise it sleeps at once. A
    // steady stream is thus taken without a kernel wake-up, a slow one (tens
    // of posts a second, or posts that come in pairs, one quick after each
    // slow one) costs one sleep and wake-up per post and no spinning. A look
    // of 0 never spins. It returns on a post or when work finds work; a post
    // that brings no work (work finds none after it) is not counted as an
    // answer either way.
    void waitAdaptively(WorkLook work = WorkLook{nullptr, nullptr});

    // What waitAdaptively did, counted by its waiter (any thread may read).
    struct WaitCounts {
        uint64_t spins = 0;     // waits that spun first
        uint64_t spinsFound = 0; // of those, the ones whose spin was answered
        uint64_t sleeps = 0;    // waits that found nothing and slept (counted as sleepers first)
    };
    WaitCounts waitCounts() const;
    // Of the last 8 waits, how many must have been answered within the look
    // for the next to spin.
    static constexpr int SPIN_AFTER_ANSWERED = 7;

private:
    bool take();
    // Spins until a post is taken or work is found (true) or the clock
    // passes until (false).
    bool spinUntil(std::chrono::steady_clock::time_point until, WorkLook work = WorkLook{nullptr, nullptr});
    // Sleeps until a post is there (and takes it) or work is found; counts
    // into sleepCount (when given) once it is a sleeper and has found neither.
    void sleepUntilPosted(WorkLook work = WorkLook{nullptr, nullptr}, std::atomic<uint64_t> *sleepCount = nullptr);
    // How long waitAdaptively spins before it sleeps (0: not at all).
    int64_t spinBudgetNs() const;
    // A wait answered after waitedNs: remembered for the next budgets.
    void noteAnswer(int64_t waitedNs);
    static void bump(std::atomic<uint64_t> &count)
    {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> set{false};
    std::atomic<int> sleepers{0};
    int64_t lookNs = 60000;
    // waitAdaptively's waiter only: one bit per counted wait, newest lowest,
    // set when it was answered within the look; and a slowly forgetting
    // maximum of how long those answers took.
    uint8_t answeredWithinLook = 0;
    int64_t answerNs = 0;
    std::atomic<uint64_t> spins{0}, spinsFound{0}, sleeps{0};
};

void sleepMs(int milliseconds);

} // namespace zelk
