// process_barrier.cpp - membarrier(2), registered and tried once per process.
#include "threads/process_barrier.h"

#include <atomic>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelk::process_barrier {

std::atomic<bool> detail::fenced{true};

namespace {

long membarrier(int command)
{
    return syscall(__NR_membarrier, command, 0, 0);
}

bool barrierOnEveryThread()
{
    return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
}

} // namespace

bool usable()
{
    static const bool registered = [] {
        // Registered and tried once: only then may markers leave their
        // ordering to the barrier.
        const bool works = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 && barrierOnEveryThread();
        if (works)
            detail::fenced.store(false, std::memory_order_relaxed);
        return works;
    }();
    return registered;
}

void run()
{
    if (usable())
        barrierOnEveryThread(); // cannot fail once registered and tried
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace zelk::process_barrier
