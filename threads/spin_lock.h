// spin_lock.h - a lock for a few instructions' worth of work.
//
// A waiter spins (then yields) instead of sleeping in the kernel: where two
// threads meet on a lock held for a table lookup, a sleeping mutex costs the
// holder a wake-up system call at every such meeting, far more than the
// work it guards. Only for critical sections that never block nor call out.
// Usable with std::lock_guard.
#pragma once

#include <atomic>

#include <sched.h>

namespace zelk {

class SpinLock {
public:
    void lock()
    {
        for (int spins = 0; held.exchange(true, std::memory_order_acquire); ) {
            while (held.load(std::memory_order_relaxed)) {
                if (++spins < SPINS_BEFORE_YIELD)
                    pause();
                else
                    sched_yield(); // the holder may have been preempted
            }
        }
    }
    void unlock() { held.store(false, std::memory_order_release); }

private:
    static constexpr int SPINS_BEFORE_YIELD = 200;

    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<bool> held{false};
};

} // namespace zelk
