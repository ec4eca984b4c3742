// memory_return.h - giving freed memory back to the system after a burst.
//
// The allocator keeps the pages of freed blocks for reuse, so after a flood
// that drained the process would keep its peak size for good. The scheduler
// feeds every memory sample (with the bytes the allocator holds free, mapped
// but unused) to freeMemoryReturnDue; when it says so, a
// FreeMemoryReturner asks the allocator, on a thread of its own, to give its
// free pages back (that can take a while for gigabytes; neither delivery nor
// the clock watch waits for it).
#pragma once

#include <cstdint>
#include <functional>

#include "threads/sync.h"
#include "threads/thread.h"

// More free bytes than this kept by the allocator after a drain go back.
// Measured on what the allocator holds free rather than on the drop between
// two samples, so that a burst shorter than the sampling period counts too.
constexpr uint64_t DRAIN_RETURN_BYTES = 32ull * 1024 * 1024;

// One sample: whether the sample before and this one were above the
// threshold, and the free bytes the allocator keeps (known false when it
// cannot tell). True when free memory is to go back now: throttling just
// ended, or more than DRAIN_RETURN_BYTES are kept free.
bool freeMemoryReturnDue(bool wasLow, bool low, bool freeKnown, uint64_t keptFree);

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
