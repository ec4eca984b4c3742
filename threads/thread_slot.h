// thread_slot.h - which of a few cache-line slots the calling thread uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace zelk {

// The index, below SLOTS (a power of two up to 2^16), of the calling thread's
// slot in a table of per-thread counters. A thread always gets the same
// slot; threads spread evenly over the slots.
template <std::size_t SLOTS> std::size_t threadSlot()
{
    static_assert(SLOTS >= 2 && SLOTS <= (1u << 16) && (SLOTS & (SLOTS - 1)) == 0);
    constexpr unsigned BITS = __builtin_ctzll(SLOTS);
    // A thread's ID is the address of its page-aligned thread block: mix the
    // bits above the page offset.
    const std::uint64_t id = std::uint64_t(pthread_self());
    return std::size_t(((id >> 12) * 0x9E3779B97F4A7C15ull) >> (64 - BITS));
}

} // namespace zelk
