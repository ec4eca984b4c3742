// payload_heap.h - where the bus copies of payloads come from and go back to.
//
// Every payload travelling on the bus is a plain heap block owned by the core
// from its copy at posting until its last holder lets go. Allocation and free
// go through here so that one place counts them (the counters are cheap and
// let tests and benchmarks check that every copy is freed exactly once).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

class PayloadHeap {
public:
    using AllocateFunction = void *(*)(std::size_t);

    // A heap copy of size bytes from source, or null when memory ran out.
    // A size of 0 still gives a valid (non-null) block.
    void *copy(const void *source, std::size_t size)
    {
        void *block = allocate(size == 0 ? 1 : size);
        if (block == nullptr)
            return nullptr;
        if (size != 0)
            std::memcpy(block, source, size);
        copies.fetch_add(1, std::memory_order_relaxed);
        return block;
    }

    void release(void *block)
    {
        if (block == nullptr)
            return;
        std::free(block);
        frees.fetch_add(1, std::memory_order_relaxed);
    }

    std::uint64_t copiesMade() const { return copies.load(std::memory_order_relaxed); }
    std::uint64_t copiesFreed() const { return frees.load(std::memory_order_relaxed); }

    // Tests replace this to make allocations fail; blocks are freed with free().
    AllocateFunction allocate = &std::malloc;

private:
    alignas(64) std::atomic<std::uint64_t> copies{0};
    alignas(64) std::atomic<std::uint64_t> frees{0};
};
