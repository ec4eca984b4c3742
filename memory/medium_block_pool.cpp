// medium_block_pool.cpp - the posting threads' pools of medium blocks and
// the table that tells their blocks from any other.
#include "memory/medium_block_pool.h"

#include "memory/size_classes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace medium_blocks {

namespace {

// Size classes (size_classes.h): 4 KiB, then four per doubling (5, 6, 7, 8
// KiB; 10, 12, 14, 16 KiB; ...) up to 256 KiB, the smallest large copy;
// numbered here from 0 for 4 KiB.
constexpr int FIRST_CLASS = size_classes::classOf(MEDIUM_BLOCK);
constexpr int CLASSES = size_classes::classOf(LargeBufferPool::LARGE_BUFFER) - FIRST_CLASS + 1;

constexpr int classOf(std::size_t size)
{
    return size <= MEDIUM_BLOCK ? 0 : size_classes::classOf(size) - FIRST_CLASS;
}

constexpr std::size_t bytesOfClass(int sizeClass) { return size_classes::bytesOf(sizeClass + FIRST_CLASS); }

static_assert(CLASSES == 1 + 6 * 4);
static_assert(bytesOfClass(0) == MEDIUM_BLOCK && bytesOfClass(CLASSES - 1) == LargeBufferPool::LARGE_BUFFER);

// A pool's lists: one per size class for copies' blocks, then one per size
// class for lent blocks.
constexpr int LISTS = 2 * CLASSES;
constexpr int lentList(int sizeClass) { return CLASSES + sizeClass; }
constexpr bool isLentList(int list) { return list >= CLASSES; }
constexpr std::size_t bytesOfList(int list) { return bytesOfClass(isLentList(list) ? list - CLASSES : list); }

// A kept or returned block links to the next through its first word.
void *nextOf(void *block)
{
    void *next;
    std::memcpy(&next, block, sizeof next);
    return next;
}
void setNext(void *block, void *next) { std::memcpy(block, &next, sizeof next); }

// A return list's mark once its owner has ended: blocks are freed, not pushed.
void *const CLOSED = reinterpret_cast<void *>(std::uintptr_t(1));

// The bytes waiting share the head's line: a releaser reads them and then
// pushes, the owner takes both back at once.
struct alignas(64) ReturnList {
    std::atomic<void *> head{nullptr};
    std::atomic<std::size_t> waitingBytes{0}; // lent lists only; about the bytes on the list
};

} // namespace

struct Pool {
    ReturnList returned[LISTS]; // pushed by any thread, taken by the owner
    void *kept[LISTS] = {};     // owner only
    std::size_t lentOnHand = 0; // owner only: about the bytes of lent blocks in kept
    std::atomic<std::size_t> ownedBytes{0}; // copies' blocks
    std::atomic<std::size_t> references{1}; // the owner thread's, and one per block owned or lent
    std::atomic<std::size_t> lentBlocks{0};

    // A block of list, or null: one on hand, else the returned ones
    // taken back whole (the newest first). The return list's head and each
    // returned block's link are lines the releasing thread wrote, on
    // another core: the list is taken back only when none is on hand, once
    // for all the blocks on it, and never walked; the link of the next
    // block on hand is fetched for writing while this one is copied into
    // (the copy then writes that line anyway).
    void *takeKept(int list)
    {
        void *block = kept[list];
        if (block == nullptr) {
            ReturnList &returns = returned[list];
            if (returns.head.load(std::memory_order_relaxed) == nullptr)
                return nullptr;
            block = returns.head.exchange(nullptr, std::memory_order_acquire);
            if (isLentList(list))
                lentOnHand += returns.waitingBytes.exchange(0, std::memory_order_relaxed);
        }
        void *next = nextOf(block);
        kept[list] = next;
        if (next != nullptr)
            __builtin_prefetch(next, 1, 3);
        if (isLentList(list))
            lentOnHand -= std::min(lentOnHand, bytesOfList(list));
        return block;
    }

    // Owner only: a block released on the owner thread itself.
    void keepOnHand(int list, void *block)
    {
        setNext(block, kept[list]);
        kept[list] = block;
    }
};

namespace {

// The table of pool blocks: open addressing by the block's address, a block
// within PROBES slots of its hash. A slot once used is never empty again
// (a tombstone when its block left), so a look ends at the first empty slot
// or after PROBES.
constexpr std::size_t TABLE_SLOTS = 8192;
constexpr std::size_t PROBES = 16;
constexpr std::uintptr_t EMPTY = 0, TOMBSTONE = 1, CLAIMED = 2;

struct Entry {
    std::atomic<std::uintptr_t> key{EMPTY};
    std::atomic<Pool *> owner{nullptr};
    std::atomic<int> sizeClass{0};
};

Entry table[TABLE_SLOTS];
std::atomic<std::size_t> &registered = detail::registered.value;

std::size_t homeSlot(const void *block)
{
    const auto bits = reinterpret_cast<std::uintptr_t>(block);
    return std::size_t(((bits >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - 13)) % TABLE_SLOTS;
}

static_assert(TABLE_SLOTS == 8192, "homeSlot takes 13 bits");

Entry *find(const void *block)
{
    const auto key = reinterpret_cast<std::uintptr_t>(block);
    const std::size_t home = homeSlot(block);
    for (std::size_t i = 0; i < PROBES; ++i) {
        Entry &entry = table[(home + i) % TABLE_SLOTS];
        const std::uintptr_t seen = entry.key.load(std::memory_order_acquire);
        if (seen == key)
            return &entry;
        if (seen == EMPTY)
            return nullptr;
    }
    return nullptr;
}

bool enter(void *block, Pool *owner, int sizeClass)
{
    const std::size_t home = homeSlot(block);
    for (std::size_t i = 0; i < PROBES; ++i) {
        Entry &entry = table[(home + i) % TABLE_SLOTS];
        std::uintptr_t seen = entry.key.load(std::memory_order_relaxed);
        if ((seen == EMPTY || seen == TOMBSTONE) &&
            entry.key.compare_exchange_strong(seen, CLAIMED, std::memory_order_acq_rel)) {
            entry.owner.store(owner, std::memory_order_relaxed);
            entry.sizeClass.store(sizeClass, std::memory_order_relaxed);
            entry.key.store(reinterpret_cast<std::uintptr_t>(block), std::memory_order_release);
            registered.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

// Frees a pool block for good: out of the table first, so that its address,
// once the allocator hands it out again, is no pool block.
void freeBlock(Entry &entry, void *block)
{
    Pool *owner = entry.owner.load(std::memory_order_relaxed);
    const std::size_t bytes = bytesOfClass(entry.sizeClass.load(std::memory_order_relaxed));
    entry.key.store(TOMBSTONE, std::memory_order_release);
    registered.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
    owner->ownedBytes.fetch_sub(bytes, std::memory_order_relaxed);
    if (owner->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete owner;
}

// Frees a lent block for good (the last may take its owner's record along).
void freeLent(Pool *owner, void *block)
{
    std::free(block);
    owner->lentBlocks.fetch_sub(1, std::memory_order_relaxed);
    if (owner->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete owner;
}

// Frees the chain from block on, of owner's list.
void freeList(Pool *owner, int list, void *block)
{
    while (block != nullptr) {
        void *next = nextOf(block);
        if (isLentList(list))
            freeLent(owner, block);
        else if (Entry *entry = find(block))
            freeBlock(*entry, block);
        block = next;
    }
}

// Hands the chain first..last (count blocks linked through their first
// words) back to owner's list with one push, or frees its blocks when the
// owner has ended. The bytes waiting are counted before the push: once the
// chain is on the list the owner may take it, end, and let its record go.
void pushChain(Pool *owner, int list, void *first, void *last, int count)
{
    ReturnList &returns = owner->returned[list];
    if (isLentList(list))
        returns.waitingBytes.fetch_add(std::size_t(count) * bytesOfList(list), std::memory_order_relaxed);
    void *seen = returns.head.load(std::memory_order_relaxed);
    do {
        if (seen == CLOSED) {
            setNext(last, nullptr);
            freeList(owner, list, first);
            return;
        }
        setNext(last, seen);
    } while (!returns.head.compare_exchange_weak(seen, first, std::memory_order_release,
                                                 std::memory_order_relaxed));
}

// The blocks a thread released inside a ReturnBatch for one owner's list,
// newest first.
struct Batch {
    Pool *owner = nullptr; // null: the place is free
    int list = 0;
    int count = 0;
    void *first = nullptr;
    void *last = nullptr;

    void add(void *block)
    {
        setNext(block, first);
        first = block;
        if (last == nullptr)
            last = block;
        ++count;
    }

    void handBack()
    {
        if (owner != nullptr)
            pushChain(owner, list, first, last, count);
        *this = Batch{};
    }
};

struct ReleasedBatches {
    int scopes = 0;
    int nextEvicted = 0;
    int groups = 0; // places in use: most rounds release no medium copy
    Batch batches[BATCH_GROUPS];

    Batch &batchFor(Pool *owner, int list)
    {
        Batch *free = nullptr;
        for (Batch &batch : batches) {
            if (batch.owner == owner && batch.list == list)
                return batch;
            if (batch.owner == nullptr && free == nullptr)
                free = &batch;
        }
        if (free == nullptr) {
            free = &batches[nextEvicted];
            nextEvicted = (nextEvicted + 1) % BATCH_GROUPS;
            handBack(*free);
        }
        ++groups;
        free->owner = owner;
        free->list = list;
        return *free;
    }

    void add(Pool *owner, int list, void *block)
    {
        Batch &batch = batchFor(owner, list);
        batch.add(block);
        if (batch.count == BATCH_BLOCKS)
            handBack(batch);
    }

    void handBack(Batch &batch)
    {
        batch.handBack();
        --groups;
    }

    void handBackAll()
    {
        for (int i = 0; groups > 0 && i < BATCH_GROUPS; ++i)
            if (batches[i].owner != nullptr)
                handBack(batches[i]);
    }

    // A scope cannot outlive its thread; this is for a thread that ends
    // inside one all the same (an exception through its top).
    ~ReleasedBatches() { handBackAll(); }
};

thread_local ReleasedBatches releasedBatches;

// The calling thread's pool, made at its first medium copy and closed when
// the thread ends.
struct ThisThread {
    Pool *pool = nullptr;
    bool ended = false;

    ~ThisThread()
    {
        ended = true;
        Pool *closing = pool;
        pool = nullptr;
        if (closing == nullptr)
            return;
        // Blocks released from now on are freed by their releasers.
        for (int list = 0; list < LISTS; ++list) {
            freeList(closing, list, closing->returned[list].head.exchange(CLOSED, std::memory_order_acquire));
            freeList(closing, list, std::exchange(closing->kept[list], nullptr));
        }
        if (closing->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete closing;
    }
};

thread_local ThisThread thisThread;

Pool *poolOfThisThread()
{
    if (thisThread.pool == nullptr && !thisThread.ended)
        thisThread.pool = new (std::nothrow) Pool;
    return thisThread.pool;
}

// A block for another thread's pool: into the calling thread's batch while
// it is in a ReturnBatch, else straight back.
void handBack(Pool *owner, int list, void *block)
{
    if (releasedBatches.scopes > 0)
        releasedBatches.add(owner, list, block);
    else
        pushChain(owner, list, block, block, 1);
}

} // namespace

std::size_t blockBytes(std::size_t size) { return bytesOfClass(classOf(size)); }

void *take(std::size_t size, AllocateFunction allocate)
{
    const int sizeClass = classOf(size);
    Pool *pool = poolOfThisThread();
    if (pool == nullptr)
        return allocate(size);
    if (void *block = pool->takeKept(sizeClass))
        return block;
    const std::size_t bytes = bytesOfClass(sizeClass);
    if (pool->ownedBytes.load(std::memory_order_relaxed) + bytes > OWNED_BYTES)
        return allocate(size); // an ordinary block: beyond the bound
    void *block = allocate(bytes);
    if (block == nullptr || !enter(block, pool, sizeClass))
        return block; // no memory, or an ordinary block: the table is full
    pool->ownedBytes.fetch_add(bytes, std::memory_order_relaxed);
    pool->references.fetch_add(1, std::memory_order_relaxed);
    return block;
}

bool giveBack(void *block)
{
    Entry *entry = find(block);
    if (entry == nullptr)
        return false;
    Pool *owner = entry->owner.load(std::memory_order_relaxed);
    const int sizeClass = entry->sizeClass.load(std::memory_order_relaxed);
    if (owner == thisThread.pool) {
        owner->keepOnHand(sizeClass, block);
        return true;
    }
    handBack(owner, sizeClass, block);
    return true;
}

LentBlock lend(std::size_t size)
{
    const int sizeClass = classOf(size);
    Pool *pool = poolOfThisThread();
    if (pool == nullptr)
        return {std::malloc(bytesOfClass(sizeClass)), nullptr};
    if (void *block = pool->takeKept(lentList(sizeClass)))
        return {block, pool};
    void *block = std::malloc(bytesOfClass(sizeClass));
    if (block == nullptr)
        return {};
    pool->lentBlocks.fetch_add(1, std::memory_order_relaxed);
    pool->references.fetch_add(1, std::memory_order_relaxed);
    return {block, pool};
}

void giveBackLent(const LentBlock &lent, std::size_t size)
{
    Pool *owner = lent.owner;
    if (owner == nullptr) {
        std::free(lent.block);
        return;
    }
    const int list = lentList(classOf(size));
    const std::size_t bytes = bytesOfList(list);
    if (owner == thisThread.pool) {
        if (owner->lentOnHand + bytes > LENT_KEPT_BYTES) {
            freeLent(owner, lent.block);
            return;
        }
        owner->keepOnHand(list, lent.block);
        owner->lentOnHand += bytes;
        return;
    }
    if (owner->returned[list].waitingBytes.load(std::memory_order_relaxed) + bytes > LENT_KEPT_BYTES) {
        freeLent(owner, lent.block);
        return;
    }
    handBack(owner, list, lent.block);
}

ReturnBatch::ReturnBatch() { ++releasedBatches.scopes; }

ReturnBatch::~ReturnBatch()
{
    --releasedBatches.scopes;
    releasedBatches.handBackAll();
}

std::size_t blocksBatchedOnThisThread()
{
    std::size_t blocks = 0;
    for (const Batch &batch : releasedBatches.batches)
        blocks += std::size_t(batch.count);
    return blocks;
}

PoolFigures figuresOfThisThread()
{
    PoolFigures figures;
    const Pool *pool = thisThread.pool;
    if (pool == nullptr)
        return figures;
    figures.ownedBytes = pool->ownedBytes.load(std::memory_order_relaxed);
    figures.lentBlocks = pool->lentBlocks.load(std::memory_order_relaxed);
    figures.ownedBlocks = pool->references.load(std::memory_order_relaxed) - 1 - figures.lentBlocks;
    for (int c = 0; c < CLASSES; ++c) {
        for (void *block = pool->kept[c]; block != nullptr; block = nextOf(block))
            ++figures.keptBlocks;
        for (void *block = pool->returned[c].head.load(std::memory_order_acquire); block != nullptr;
             block = nextOf(block))
            ++figures.keptBlocks;
    }
    return figures;
}

} // namespace medium_blocks
