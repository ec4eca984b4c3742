// process_barrier.h - a full memory barrier run on every thread of the process.
//
// For a pair of sides where one marks itself often with plain stores and the
// other, rarely, must see those marks (a post marking itself under way, a
// stop waiting for the posts inside): the rare side has the kernel run a
// full barrier on every running thread (membarrier(2), private expedited),
// which orders each marking thread's store before its next load as a fence
// of its own would. Where the kernel refuses the command, the frequent side
// fences itself.
#pragma once

#include <atomic>

namespace zelk::process_barrier {

namespace detail {
extern std::atomic<bool> fenced; // markersFence's answer
} // namespace detail

// Registers the barrier and tries it, once per process, on the first call;
// then answers whether it may be relied on. Call it before any thread leaves
// its ordering to the barrier (say, when the structure both sides use is made).
bool usable();

// Whether marking threads must fence themselves: before usable() was first
// called, and for good where the kernel refused. A cheap load for the
// frequent side.
inline bool markersFence()
{
    return detail::fenced.load(std::memory_order_relaxed);
}

// The barrier on every thread; a fence of the calling thread's own where it
// is not usable.
void run();

} // namespace zelk::process_barrier
