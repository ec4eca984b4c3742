// sync.cpp - counting semaphore, auto-reset trigger and millisecond sleep.
#include "threads/sync.h"

#include <chrono>
#include <thread>

namespace zelk {

Semaphore::Semaphore(int initialCount) : count(initialCount) {}

void Semaphore::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    available.wait(lock, [this] { return count > 0; });
    --count;
}

void Semaphore::post()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
    }
    available.notify_one();
}

// Clears the event if it was set; true when it was.
bool Trigger::take()
{
    return set.load(std::memory_order_relaxed) && set.exchange(false, std::memory_order_acquire);
}

void Trigger::post()
{
    // A read-modify-write even when already set: the waiter's take then
    // reads this write, so whatever was done before the post is visible to it.
    if (set.exchange(true, std::memory_order_seq_cst))
        return; // already set: the waiter has yet to take it
    // A waiter counts itself as a sleeper before its last look at the flag,
    // and this looks for sleepers after setting it: one of the two sees the
    // other. The mutex keeps the notification out of the gap between that
    // look and the waiter's sleep.
    if (sleepers.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard<std::mutex> lock(mutex); }
        wake.notify_one();
    }
}

void Trigger::wait()
{
    constexpr int SPINS = 2000;
    for (int spin = 0; spin < SPINS; ++spin) {
        if (take())
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::unique_lock<std::mutex> lock(mutex);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    // The read-modify-write, unlike take()'s first look, cannot miss a post
    // that did not see this sleeper.
    while (!set.exchange(false, std::memory_order_seq_cst))
        wake.wait(lock);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace zelk
