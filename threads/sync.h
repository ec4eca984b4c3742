// sync.h - counting semaphore, auto-reset trigger and millisecond sleep.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zelk {

// Counting semaphore: wait takes one unit (blocking while there is none),
// post adds one and wakes one waiter.
class Semaphore {
public:
    explicit Semaphore(int initialCount);
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    void wait();
    void post();

private:
    std::mutex mutex;
    std::condition_variable available;
    int count;
};

// Auto-reset event: post sets it and wakes one waiter; wait blocks until it
// is set and clears it on return. A post with nobody waiting stays set for the
// next wait, so no wake-up is ever lost. Posting is cheap when the waiter is
// busy: the condition variable is only signalled while someone sleeps on it.
class Trigger {
public:
    Trigger() = default;
    Trigger(const Trigger &) = delete;
    Trigger &operator=(const Trigger &) = delete;

    void post();
    void wait();

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool set = false;
    int sleepers = 0;
};

void sleepMs(int milliseconds);

} // namespace zelk
