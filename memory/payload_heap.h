// payload_heap.h - where the bus copies of payloads come from and go back to.
//
// Every payload travelling on the bus is a plain heap block owned by the core
// from its copy at posting until its last holder lets go, or a payload
// handed over without a copy (take: an adopted buffer, which the core then
// owns likewise, or an external one, released by its owner's function). Allocation and free
// go through here so that one place counts them (tests and benchmarks check
// that every copy is freed exactly once). Each thread counts into counters
// of its own with plain stores (threads/thread_counts.h): a locked count
// after a copy would wait for every store of the copy. Large buffers go round through a small pool
// (large_buffer_pool.h), medium ones back to the posting thread that made
// them (medium_block_pool.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "memory/external_payloads.h"
#include "memory/large_buffer_pool.h"
#include "memory/medium_block_pool.h"
#include "memory/zero_copy_buffers.h"
#include "threads/thread_counts.h"

// How one post's payload gets onto the bus: copied, or handed over without
// a copy (zelkserver/zero_copy.h): a buffer adopted from its caller, or an
// external payload the core never owns. Lives for the post.
struct PayloadHandover {
    enum class Way : std::uint8_t { Copy, Adopt, External };
    Way way = Way::Copy;
    PayloadReleaseFunction release = nullptr; // External: called at the last let-go
    void *opaque = nullptr;                   // External: release's argument
    bool noMemory = false;                    // set by a take that failed for lack of memory
};

class PayloadHeap {
public:
    using AllocateFunction = void *(*)(std::size_t);

    // A heap copy of size bytes from source, or null when memory ran out.
    // A size of 0 still gives a valid (non-null) block.
    void *copy(const void *source, std::size_t size)
    {
        void *block = takeBlock(size);
        if (block == nullptr)
            return nullptr;
        if (size != 0)
            std::memcpy(block, source, size);
        counts.add(COPIES);
        return block;
    }

    // The bus's block for a posted payload as the handover says: a copy,
    // the adopted buffer itself or the external payload itself. Null when
    // it cannot be had: for lack of memory (how.noMemory), or a buffer the
    // caller does not own or an external payload on the bus already.
    void *take(const void *payload, std::size_t size, PayloadHandover &how)
    {
        void *block = const_cast<void *>(payload);
        switch (how.way) {
        case PayloadHandover::Way::Copy:
            block = copy(payload, size);
            how.noMemory = block == nullptr;
            return block;
        case PayloadHandover::Way::Adopt:
            if (!CallerBuffers::process().take(block, size))
                return nullptr;
            break;
        case PayloadHandover::Way::External:
            return takeExternal(block, how);
        }
        counts.add(COPIES);
        return block;
    }

    // A block taken for a post that was refused: a copy is freed, an
    // adopted buffer is its caller's again, an external payload is
    // forgotten without its release.
    void giveBack(void *block, PayloadHandover &how)
    {
        if (block == nullptr)
            return;
        if (how.way == PayloadHandover::Way::Copy) {
            release(block);
            return;
        }
        if (how.way == PayloadHandover::Way::External) {
            externals.forget(block); // counted as let go by the table itself
            return;
        }
        CallerBuffers::process().giveBack(block);
        counts.add(FREES);
    }

    void release(void *block)
    {
        if (block == nullptr)
            return;
        // An external payload is released by its owner's function (and
        // counted by its table), an adopted buffer goes back its own way
        // (releaseAdopted), a large copy's buffer to the pool, anything else
        // to the allocator (freeBlock: a medium copy's to its posting
        // thread's pool).
        if (externals.finish(block))
            return;
        if (!releaseAdopted(block) && !largeBuffers.giveBack(block))
            freeBlock(block);
        counts.add(FREES);
    }

    // Called by the thread that will release block when it starts on its
    // delivery: an external payload's record is brought over meanwhile.
    void prefetchExternal(const void *block) const { externals.prefetch(block); }

    // Blocks taken for the bus (copies and handed-over payloads), and those
    // let go.
    std::uint64_t copiesMade() const { return counts.sum(COPIES) + externals.addedEver(); }
    std::uint64_t copiesFreed() const { return counts.sum(FREES) + externals.goneEver(); }
    // Large copies made and not yet released.
    std::uint64_t largeCopiesOut() const { return largeBuffers.buffersOut(); }
    // External payloads on the bus, not yet released.
    std::size_t externalsOut() const { return externals.count(); }

    // Tests replace this to make allocations fail; blocks are freed with free().
    AllocateFunction allocate = &std::malloc;

private:
    // A copy's block: a large copy's from the large pool, a medium copy's
    // from the posting thread's pool (both only with the real allocator: a
    // replaced one, in tests, is always asked), any other from allocate.
    void *takeBlock(std::size_t size)
    {
        if (LargeBufferPool::isLargeCopy(size))
            return takeLarge(size);
        if (medium_blocks::isMediumCopy(size) && allocate == &std::malloc)
            return medium_blocks::take(size, allocate);
        return allocate(size == 0 ? 1 : size);
    }

    // A block that is neither external nor a large copy's: a medium copy's
    // goes back to the pool of the thread that made it, any other to the
    // allocator.
    static void freeBlock(void *block)
    {
        if (medium_blocks::blocksInPools() == 0 || !medium_blocks::giveBack(block))
            std::free(block);
    }

    // An adopted buffer goes back to its caller's table to be kept for its
    // allocating thread; false for any other block.
    static bool releaseAdopted(void *block) { return CallerBuffers::process().finish(block); }

    // An external payload on the bus: recorded with its release in the
    // external table, which counts it (no slot counter: the table's lock
    // brings its counts' line anyway). Null when that address is on the bus
    // already, or for lack of memory (how.noMemory).
    void *takeExternal(void *payload, PayloadHandover &how)
    {
        try {
            return externals.add(payload, how.release, how.opaque) ? payload : nullptr;
        } catch (const std::bad_alloc &) {
            how.noMemory = true;
            return nullptr;
        }
    }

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

    // Blocks the heap handed out (copies and handovers) and took back.
    enum Count : std::size_t { COPIES, FREES };
    zelk::ThreadCounts<2, PayloadHeap> counts;
    LargeBufferPool largeBuffers;
    ExternalPayloads externals;
};
