// memory_return.cpp - when freed memory goes back, and the thread that gives it.
#include "supervision/memory_return.h"

#include <utility>

// Decides when free memory goes back, and runs each return on a thread that sleeps until
// requested.
bool freeMemoryReturnDue(bool wasLow, bool low, bool freeKnown, uint64_t keptFree)
{
    const bool throttlingEnded = wasLow && !low;
    return throttlingEnded || (freeKnown && keptFree > DRAIN_RETURN_BYTES);
}

FreeMemoryReturner::FreeMemoryReturner(std::function<void()> giveBack)
    : zelk::Thread(false), giveBack(std::move(giveBack))
{
}

FreeMemoryReturner::~FreeMemoryReturner()
{
    // The stop flag precedes the wake-up; otherwise execute could miss it and wait again.
    signal();
    wanted.post();
    waitfor();
}

void FreeMemoryReturner::execute()
{
    for (;;) {
        wanted.wait();
        if (signalled())
            return;
        giveBack();
    }
}
