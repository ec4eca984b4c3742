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

void Trigger::post()
{
    bool wakeSleeper;
    {
        std::lock_guard<std::mutex> lock(mutex);
        set = true;
        wakeSleeper = sleepers > 0;
    }
    if (wakeSleeper)
        wake.notify_one();
}

void Trigger::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!set) {
        ++sleepers;
        wake.wait(lock, [this] { return set; });
        --sleepers;
    }
    set = false;
}

void sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace zelk
