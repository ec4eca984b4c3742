// zero_copy_buffers.h - the buffers of payloads posted without a copy.
//
// CallerBuffers: the buffers plugins took with zelkserver_payload_alloc, one
// table for the process (a plugin may free a buffer after the core it was
// allocated under has gone). Each buffer in it is its caller's or on the
// bus: it turns the bus's when its post takes it, its caller's again when
// the post is refused, and leaves the table when its caller frees it or the
// bus's last holder lets go. A free of a buffer not in the table, or on the
// bus, is found out and changes nothing.
//
// The buffers the bus lets go are kept for the next allocation of the same
// size class by the thread that allocated them: a producer takes back the
// buffers of its own frames. The allocator would instead move each one from
// the delivery thread's cache to the poster's through its central lists,
// under a lock that both threads take for every second 64 KiB buffer and
// every large one. A buffer of a medium copy's size is lent by the thread's
// pool of medium blocks (medium_block_pool.h: no lock between the poster and
// the delivery thread, blocks handed back in groups); a larger one is kept
// in a store of the thread's slot (KeptBuffers).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "memory/address_table.h"
#include "memory/medium_block_pool.h"
#include "memory/size_classes.h"
#include "threads/spin_lock.h"
#include "threads/thread_slot.h"

// Which of count parts of a table split by address holds address: posters
// on several threads (and the threads that let go) rarely meet on one lock.
inline std::size_t partOf(const void *address, std::size_t count)
{
    const auto bits = reinterpret_cast<std::uintptr_t>(address);
    return (bits >> 6 ^ bits >> 16) % count;
}

// Buffers let go by the bus, kept for their allocating threads; one store
// per thread slot, each keeping the newest KEPT_BUFFERS within KEPT_BYTES:
// so much stays allocated after a burst, for each slot that allocated (the
// allocator still counts it, as memory throttling reads). A store's bound is
// its own, so that its two threads share no other cache line.
class KeptBuffers {
public:
    static constexpr std::size_t KEPT_BYTES = 16u << 20;
    static constexpr int KEPT_BUFFERS = 32;
    // Smaller buffers go to the allocator and back (its caches serve them),
    // and so do larger ones (no store would hold many).
    static constexpr std::size_t SMALLEST_KEPT = 16u << 10;
    static constexpr std::size_t LARGEST_KEPT = 8u << 20;

    KeptBuffers() = default;
    KeptBuffers(const KeptBuffers &) = delete;
    KeptBuffers &operator=(const KeptBuffers &) = delete;
    ~KeptBuffers()
    {
        for (Store &store : stores)
            for (int i = 0; i < store.count; ++i)
                std::free(store.kept[i].block);
    }

    static bool keeps(std::size_t capacity) { return capacity >= SMALLEST_KEPT && capacity <= LARGEST_KEPT; }

    // The capacity allocated for size bytes: a buffer that may be kept is
    // rounded up to its size class (size_classes.h).
    static std::size_t capacityFor(std::size_t size)
    {
        if (size < SMALLEST_KEPT || size > LARGEST_KEPT)
            return size;
        return size_classes::roundUp(size);
    }

    // A kept buffer of exactly capacity bytes for store slot, or null.
    void *take(std::size_t slot, std::size_t capacity)
    {
        Store &store = stores[slot];
        if (!keeps(capacity) || store.count.load(std::memory_order_relaxed) == 0)
            return nullptr;
        std::lock_guard<zelk::SpinLock> lock(store.guard);
        for (int i = store.count - 1; i >= 0; --i)
            if (store.kept[i].capacity == capacity) {
                void *block = store.kept[i].block;
                store.remove(i);
                return block;
            }
        return nullptr;
    }

    // Keeps a buffer let go for store slot; the oldest buffers there make
    // room for it (a stream whose frames grew leaves no stale class behind
    // to fill the store). Freed when it is no size to keep.
    void keep(std::size_t slot, void *block, std::size_t capacity)
    {
        if (!keeps(capacity)) {
            std::free(block);
            return;
        }
        Kept evicted[KEPT_BUFFERS];
        int evictedCount = 0;
        {
            Store &store = stores[slot];
            std::lock_guard<zelk::SpinLock> lock(store.guard);
            while (store.count > 0 && (store.count == KEPT_BUFFERS || store.bytes + capacity > KEPT_BYTES)) {
                evicted[evictedCount++] = store.kept[0];
                store.remove(0);
            }
            store.kept[store.count] = {block, capacity};
            store.count.store(store.count + 1, std::memory_order_relaxed);
            store.bytes += capacity;
        }
        for (int i = 0; i < evictedCount; ++i) // outside the lock: the allocator may take its own
            std::free(evicted[i].block);
    }

    // Bytes kept by all stores.
    std::size_t bytesKept()
    {
        std::size_t total = 0;
        for (Store &store : stores) {
            std::lock_guard<zelk::SpinLock> lock(store.guard);
            total += store.bytes;
        }
        return total;
    }

    static constexpr std::size_t STORES = 16;

private:
    struct Kept {
        void *block;
        std::size_t capacity;
    };
    struct alignas(64) Store {
        zelk::SpinLock guard;
        std::atomic<int> count{0}; // written under the guard, looked at without it
        std::size_t bytes = 0;
        Kept kept[KEPT_BUFFERS] = {}; // oldest first

        // Under the guard.
        void remove(int index)
        {
            bytes -= kept[index].capacity;
            for (int j = index + 1; j < count; ++j)
                kept[j - 1] = kept[j];
            count.store(count - 1, std::memory_order_relaxed);
        }
    };

    Store stores[STORES];
};

class CallerBuffers {
public:
    // The process's one table.
    static CallerBuffers &process()
    {
        static CallerBuffers table;
        return table;
    }

    // A buffer of size bytes owned by the caller; null when size is 0 or
    // memory ran out.
    void *allocate(std::size_t size)
    {
        if (size == 0 || size > UINT32_MAX)
            return nullptr; // (capacityFor keeps every size of 32 bits in 32 bits)
        Buffer buffer;
        void *block = obtain(size, buffer);
        if (block == nullptr)
            return nullptr;
        try {
            Shard &shard = shardOf(block);
            std::lock_guard<zelk::SpinLock> lock(shard.guard);
            shard.buffers.insert(block, buffer);
        } catch (const std::bad_alloc &) {
            letGo(block, buffer);
            return nullptr;
        }
        return block;
    }

    // Frees a buffer the caller owns; false, freeing nothing, for any other
    // (on the bus, freed already, or never one of these).
    bool free(void *block)
    {
        Buffer buffer;
        {
            Shard &shard = shardOf(block);
            std::lock_guard<zelk::SpinLock> lock(shard.guard);
            Buffer *found = shard.buffers.find(block);
            if (found == nullptr || found->onBus)
                return false;
            buffer = *found;
            shard.buffers.erase(block);
        }
        letGo(block, buffer);
        return true;
    }

    // Takes a buffer of at least size bytes from its owner for the bus;
    // false for any other (it stays where it was).
    bool take(void *block, std::size_t size)
    {
        Shard &shard = shardOf(block);
        std::lock_guard<zelk::SpinLock> lock(shard.guard);
        Buffer *found = shard.buffers.find(block);
        if (found == nullptr || found->onBus || found->size < size)
            return false;
        found->onBus = true;
        shard.onBus.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // A buffer taken for a post that was refused: its owner's again.
    void giveBack(void *block)
    {
        Shard &shard = shardOf(block);
        std::lock_guard<zelk::SpinLock> lock(shard.guard);
        Buffer *found = shard.buffers.find(block);
        if (found == nullptr || !found->onBus)
            return;
        found->onBus = false;
        shard.onBus.fetch_sub(1, std::memory_order_relaxed);
    }

    // When block is a buffer on the bus: lets it go (kept for its
    // allocating thread, or freed) and returns true. False for every other
    // block (at once while no buffer of its part of the table is on the
    // bus).
    bool finish(void *block)
    {
        Shard &shard = shardOf(block);
        if (shard.onBus.load(std::memory_order_relaxed) == 0)
            return false;
        Buffer buffer;
        {
            std::lock_guard<zelk::SpinLock> lock(shard.guard);
            Buffer *found = shard.buffers.find(block);
            if (found == nullptr || !found->onBus)
                return false;
            buffer = *found;
            shard.buffers.erase(block);
            shard.onBus.fetch_sub(1, std::memory_order_relaxed);
        }
        letGo(block, buffer);
        return true;
    }

    // Buffers their callers own (not those on the bus).
    std::size_t ownedCount()
    {
        std::size_t count = 0;
        for (Shard &shard : shards) {
            std::lock_guard<zelk::SpinLock> lock(shard.guard);
            count += shard.buffers.size() - shard.onBus.load(std::memory_order_relaxed);
        }
        return count;
    }
    std::size_t bytesKept() { return kept.bytesKept(); }

private:
    struct Buffer {
        std::uint32_t size = 0;     // asked for: what a post may carry
        std::uint32_t capacity = 0; // allocated
        std::uint16_t slot = 0;     // the allocating thread's store
        bool onBus = false;         // taken by a post, not yet let go
        medium_blocks::Pool *owner = nullptr; // the lending pool of a medium buffer (lentFromPool)
    };

    // The one rule of where a buffer comes from and goes back to.
    static bool lentFromPool(std::size_t size) { return medium_blocks::isMediumCopy(size); }

    // A buffer of size bytes (null when memory ran out), and its record.
    void *obtain(std::size_t size, Buffer &buffer)
    {
        buffer.size = std::uint32_t(size);
        if (lentFromPool(size)) {
            const medium_blocks::LentBlock lent = medium_blocks::lend(size);
            buffer.capacity = std::uint32_t(medium_blocks::blockBytes(size));
            buffer.owner = lent.owner;
            return lent.block;
        }
        const std::size_t slot = zelk::threadSlot<KeptBuffers::STORES>();
        const std::size_t capacity = KeptBuffers::capacityFor(size);
        buffer.capacity = std::uint32_t(capacity);
        buffer.slot = std::uint16_t(slot);
        void *block = kept.take(slot, capacity);
        return block != nullptr ? block : std::malloc(capacity);
    }

    // A buffer nobody owns any more: back to where it came from.
    void letGo(void *block, const Buffer &buffer)
    {
        if (lentFromPool(buffer.size))
            medium_blocks::giveBackLent({block, buffer.owner}, buffer.capacity);
        else
            kept.keep(buffer.slot, block, buffer.capacity);
    }

    // Split by address (partOf). The lock and the count share a cache line,
    // which the allocating and the letting-go thread touch anyway.
    struct alignas(64) Shard {
        zelk::SpinLock guard;
        std::atomic<std::size_t> onBus{0}; // written under the guard, looked at without it
        AddressTable<Buffer> buffers;
    };
    static constexpr std::size_t SHARDS = 16;

    Shard &shardOf(const void *block) { return shards[partOf(block, SHARDS)]; }

    Shard shards[SHARDS];
    KeptBuffers kept;
};
