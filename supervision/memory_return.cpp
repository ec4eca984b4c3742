// memory_return.cpp - when freed memory goes back, and the thread that gives it.
#include "supervision/memory_return.h"

#include <utility>

bool FreeMemoryWatch::afterSample(uint64_t allocated, bool wasLow, bool low)
{
    if (allocated > peak)
        peak = allocated;
    const bool throttlingEnded = wasLow && !low;
    if (!throttlingEnded && peak - allocated <= DRAIN_RETURN_BYTES)
        return false;
    peak = allocated;
    return true;
}

FreeMemoryReturner::FreeMemoryReturner(std::function<void()> giveBack)
    : zelk::Thread(false), giveBack(std::move(giveBack))
{
}

FreeMemoryReturner::~FreeMemoryReturner()
{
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
