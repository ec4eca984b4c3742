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
    // For a trigger with one waiter, which calls only this: it spins first
    // (up to the look) only while its last wait was answered within the
    // look, and otherwise sleeps at once. A steady stream of posts is thus
    // taken without a kernel wake-up, and a slow one (tens of posts a
    // second) costs one sleep and wake-up per post and no spinning. A look
    // of 0 never spins. It returns on a post or when work finds work.
    void waitAdaptively(WorkLook work = WorkLook{nullptr, nullptr});

private:
    bool take();
    // Spins until a post is taken or work is found (true) or the clock
    // passes until (false).
    bool spinUntil(std::chrono::steady_clock::time_point until, WorkLook work = WorkLook{nullptr, nullptr});
    // Sleeps until a post is there (and takes it) or work is found.
    void sleepUntilPosted(WorkLook work = WorkLook{nullptr, nullptr});

    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> set{false};
    std::atomic<int> sleepers{0};
    int64_t lookNs = 60000;
    bool spinFirst = true; // waitAdaptively's waiter only
};

void sleepMs(int milliseconds);

} // namespace zelk
