// memory_return.h - giving freed memory back to the system after a burst.
//
// The allocator keeps the pages of freed blocks for reuse, so after a flood
// that drained the process would keep its peak size for good. The scheduler
// feeds every memory sample to a FreeMemoryWatch; when it says so, a
// FreeMemoryReturner asks the allocator, on a thread of its own, to give its
// free pages back (that can take a while for gigabytes; neither delivery nor
// the clock watch waits for it).
#pragma once

#include <cstdint>
#include <functional>

#include "threads/sync.h"
#include "threads/thread.h"

// A drain of more than this since the highest sample gives memory back.
constexpr uint64_t DRAIN_RETURN_BYTES = 64ull * 1024 * 1024;

class FreeMemoryWatch {
public:
    // One sample: the allocated bytes, and whether the sample before and this
    // one were above the threshold. True when free memory is to go back now:
    // throttling just ended, or memory drained by more than DRAIN_RETURN_BYTES
    // since the highest sample after the last return.
    bool afterSample(uint64_t allocated, bool wasLow, bool low);

private:
    uint64_t peak = 0;
};

class FreeMemoryReturner : public zelk::Thread {
public:
    explicit FreeMemoryReturner(std::function<void()> giveBack);
    // Ends the thread; a return in progress is finished first.
    ~FreeMemoryReturner() override;

    // Asks for one return; requests made while one runs are merged.
    void request() { wanted.post(); }

protected:
    void execute() override;

private:
    std::function<void()> giveBack;
    zelk::Trigger wanted;
};
