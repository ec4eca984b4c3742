// medium_block_pool.h - medium payload copies go back to the thread that made them.
//
// A medium copy (MEDIUM_BLOCK bytes up to a large copy) is made on a posting
// thread and freed on another, the delivery thread or a plugin's, once its
// last holder lets go. Through the allocator that costs both sides a trip to
// its central lists (the freeing thread's cache fills with blocks it never
// allocates, the poster's empties), and the poster's next block is one that
// went round the whole heap, cold in its caches. Here each posting thread
// owns a pool of such blocks instead: a released block goes back to its
// owner's return list (lock-free; any thread pushes, only the owner takes),
// and the owner's copies of that size use the blocks on hand first and take
// the returned ones back, all at once and the newest first, only when none is
// on hand: the return list lives in the releasing thread's cache, so the
// owner fetches it once per batch of blocks, not once per copy.
//
// Bounds and memory. Pool blocks are ordinary allocator blocks, allocated
// the whole time they belong to a pool, so they count in the allocator's
// figures (tcmalloc's generic.current_allocated_bytes, which memory
// throttling reads): the pool hides no memory from the watch. A thread owns
// at most OWNED_BYTES of them, out on the bus or kept; a copy beyond that is
// an ordinary block, freed to the allocator at its release. When the owner
// thread ends, its kept and returned blocks are freed, and each block still
// out is freed by whoever releases it last; the pool's own record goes with
// its last block.
//
// Which blocks are pool blocks: a process-wide table of their addresses
// (lock-free; written when a block joins or leaves a pool, which is rare,
// read at every release). Any other block (a small copy, an adopted buffer,
// a copy made by a replaced allocator) is not in it and is the caller's to
// free.
#pragma once

#include <atomic>
#include <cstddef>

#include "memory/large_buffer_pool.h"

namespace medium_blocks {

using AllocateFunction = void *(*)(std::size_t);

constexpr std::size_t MEDIUM_BLOCK = 4096;
constexpr std::size_t OWNED_BYTES = 4 * 1024 * 1024;

// The one rule: a copy of this many bytes is a medium copy.
constexpr bool isMediumCopy(std::size_t size)
{
    return size >= MEDIUM_BLOCK && !LargeBufferPool::isLargeCopy(size);
}

// The bytes of the pool block that holds a medium copy of size bytes: four
// classes per doubling, so at most a quarter more than the copy.
std::size_t blockBytes(std::size_t size);

// A block for a medium copy of size bytes from the calling thread's pool:
// one on hand, else the newest returned, else a new one from allocate (null
// when it has no memory; nothing is kept then). Beyond the thread's bound,
// or when the table of pool blocks is full, an ordinary block from allocate.
void *take(std::size_t size, AllocateFunction allocate);

// A released block: when it is a pool block, it goes back to its owner (or
// is freed, when its owner thread has ended) and the answer is true;
// otherwise false, and the caller frees it. Inside a ReturnBatch on the
// calling thread, a block of another thread's pool waits in the batch.
bool giveBack(void *block);

// While one lives on a thread, the blocks that thread releases for other
// threads' pools are gathered per owner and size class, and each group goes
// back with one push (BATCH_GROUPS groups at once): the owner's return-list
// head, a line that lives in the owner's cache, is then fetched once per
// group, not once per block. A group goes back when it holds BATCH_BLOCKS,
// when its place is wanted for another, and when the scope ends, so a block
// waits no longer than the scope that released it (the bus's delivery
// round). Batched blocks stay owned: they count in their owner's bound, and
// are freed, each once, when their owner ended meanwhile. Scopes nest; each
// end hands back everything.
class ReturnBatch {
public:
    ReturnBatch();
    ~ReturnBatch();
    ReturnBatch(const ReturnBatch &) = delete;
    ReturnBatch &operator=(const ReturnBatch &) = delete;
};
constexpr int BATCH_BLOCKS = 16; // blocks in a group
constexpr int BATCH_GROUPS = 8;  // groups a thread gathers at once

// Adopted buffers (zero_copy_buffers.h) of a medium copy's size come from
// the same pools, on lists of their own, and go back as pool blocks do
// (batched in a ReturnBatch). Their owner travels in the caller's record of
// each buffer (LentBlock), so they are not in the table of pool blocks, and
// nothing bounds how many are out: an adopted post never waits, so posters
// on several threads may run far ahead of delivery, and a buffer beyond a
// bound would be freed by the delivery thread while the posters allocate
// theirs, both through the allocator's central lists. What is bounded is
// what is kept: a released buffer is freed instead of handed back when its
// owner has LENT_KEPT_BYTES of that size class waiting to be taken back
// already (or, released on the owner thread, on hand), so a thread keeps at
// most about twice that per class after a burst. Lent blocks are ordinary
// allocator blocks, counted in the allocator's figures like pool blocks.
struct Pool;
struct LentBlock {
    void *block = nullptr;
    Pool *owner = nullptr; // null: no pool (its thread is ending, or no memory for one); freed at release
};
constexpr std::size_t LENT_KEPT_BYTES = 8u << 20;

// A block of blockBytes(size) bytes for an adopted buffer from the calling
// thread's pool: one on hand, else the newest returned, else a new one (a
// null block when there is no memory).
LentBlock lend(std::size_t size);

// A lent block let go, from any thread: back to its owner, or freed when its
// owner has ended or keeps enough (the size is the one lend was given, or
// any of its class).
void giveBackLent(const LentBlock &lent, std::size_t size);

// Blocks waiting in the calling thread's batches.
std::size_t blocksBatchedOnThisThread();

// What the calling thread's pool holds: blocks owned (out and kept) and
// kept (on hand for the next copy, or returned and not yet taken back).
// (Copies' blocks; lent blocks are counted apart: made and not yet freed,
// whether out, on hand or returned.)
struct PoolFigures {
    std::size_t ownedBlocks = 0;
    std::size_t ownedBytes = 0;
    std::size_t keptBlocks = 0;
    std::size_t lentBlocks = 0;
};
PoolFigures figuresOfThisThread();

namespace detail {
// The count of pool blocks, on a cache line of its own: every release of
// any copy looks at it, and nothing else may make that look miss.
struct alignas(64) BlockCount {
    std::atomic<std::size_t> value{0};
};
inline BlockCount registered;
} // namespace detail

// Pool blocks in the process, out or kept.
inline std::size_t blocksInPools() { return detail::registered.value.load(std::memory_order_relaxed); }

} // namespace medium_blocks
