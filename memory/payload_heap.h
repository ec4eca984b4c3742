// payload_heap.h - where the bus copies of payloads come from and go back to.
//
// Every payload travelling on the bus is a plain heap block owned by the core
// from its copy at posting until its last holder lets go. Allocation and free
// go through here so that one place counts them (tests and benchmarks check
// that every copy is freed exactly once). The counters are spread over a few
// cache lines by thread, so that posters on several threads do not contend
// on one counter. Large buffers go round through a small pool
// (large_buffer_pool.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "memory/large_buffer_pool.h"
#include "threads/thread_slot.h"

class PayloadHeap {
public:
    using AllocateFunction = void *(*)(std::size_t);

    // A heap copy of size bytes from source, or null when memory ran out.
    // A size of 0 still gives a valid (non-null) block.
    void *copy(const void *source, std::size_t size)
    {
        void *block = LargeBufferPool::isLargeCopy(size) ? takeLarge(size) : allocate(size == 0 ? 1 : size);
        if (block == nullptr)
            return nullptr;
        if (size != 0)
            std::memcpy(block, source, size);
        slotOfThisThread().copies.fetch_add(1, std::memory_order_relaxed);
        return block;
    }

    void release(void *block)
    {
        if (block == nullptr)
            return;
        // A large copy's buffer goes back to the pool, anything else to the
        // allocator.
        if (!largeBuffers.giveBack(block))
            std::free(block);
        slotOfThisThread().frees.fetch_add(1, std::memory_order_relaxed);
    }

    std::uint64_t copiesMade() const { return sum(&Slot::copies); }
    std::uint64_t copiesFreed() const { return sum(&Slot::frees); }
    // Large copies made and not yet released.
    std::uint64_t largeCopiesOut() const { return largeBuffers.buffersOut(); }

    // Tests replace this to make allocations fail; blocks are freed with free().
    AllocateFunction allocate = &std::malloc;

private:
    // A large copy's buffer: a kept one when the allocator is the real one
    // (a replaced one, in tests, is always asked). Out until released.
    void *takeLarge(std::size_t size)
    {
        void *block = allocate == &std::malloc ? largeBuffers.take(size) : nullptr;
        if (block != nullptr)
            return block;
        block = allocate(size);
        if (block != nullptr && !largeBuffers.lend(block)) {
            std::free(block);
            return nullptr;
        }
        return block;
    }

    struct alignas(64) Slot {
        std::atomic<std::uint64_t> copies{0};
        std::atomic<std::uint64_t> frees{0};
    };
    static constexpr std::size_t SLOTS = 16;

    Slot &slotOfThisThread() { return slots[zelk::threadSlot<SLOTS>()]; }

    std::uint64_t sum(std::atomic<std::uint64_t> Slot::*counter) const
    {
        std::uint64_t total = 0;
        for (const Slot &slot : slots)
            total += (slot.*counter).load(std::memory_order_relaxed);
        return total;
    }

    Slot slots[SLOTS];
    LargeBufferPool largeBuffers;
};
