// zero_copy_buffers.h - the buffers of payloads posted without a copy.
//
// CallerBuffers: the buffers plugins took with zelkserver_payload_alloc and
// still own, one table for the process (a plugin may free a buffer after
// the core it was allocated under has gone). A buffer leaves the table when
// it is freed or handed to the bus, and comes back when the bus refuses it;
// a free of a buffer not in the table (freed already, or on the bus) is
// found out and changes nothing.
//
// ExternalPayloads: the payloads on the bus that the core does not own, each
// with the release to call once its last holder lets go. A payload heap
// keeps one; the counts of its parts let every other release skip the
// table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

// Which of count parts of a table split by address holds address: posters
// on several threads (and the threads that let go) rarely meet on one lock.
inline std::size_t partOf(const void *address, std::size_t count)
{
    const auto bits = reinterpret_cast<std::uintptr_t>(address);
    return (bits >> 6 ^ bits >> 16) % count;
}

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
        if (size == 0)
            return nullptr;
        void *block = std::malloc(size);
        if (block == nullptr)
            return nullptr;
        try {
            Shard &shard = shardOf(block);
            std::lock_guard<std::mutex> lock(shard.mutex);
            shard.owned.emplace(block, size);
        } catch (const std::bad_alloc &) {
            std::free(block);
            return nullptr;
        }
        return block;
    }

    // Frees a buffer the caller owns; false, freeing nothing, for any other.
    bool free(void *block)
    {
        {
            Shard &shard = shardOf(block);
            std::lock_guard<std::mutex> lock(shard.mutex);
            if (shard.owned.erase(block) == 0)
                return false;
        }
        std::free(block);
        return true;
    }

    // The table's entry of a buffer taken for the bus: the buffer is no
    // longer its caller's while it is held here, and is again once given
    // back (which allocates nothing).
    using Taken = std::unordered_map<void *, std::size_t>::node_type;

    // Takes a buffer of at least size bytes from its owner; empty for any
    // other (it stays where it was).
    Taken take(void *block, std::size_t size)
    {
        Shard &shard = shardOf(block);
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.owned.find(block);
        if (found == shard.owned.end() || found->second < size)
            return {};
        return shard.owned.extract(found);
    }

    // A buffer taken for a post that was refused: its owner's again.
    void giveBack(Taken taken)
    {
        if (taken.empty())
            return;
        Shard &shard = shardOf(taken.key());
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.owned.insert(std::move(taken));
    }

    std::size_t ownedCount()
    {
        std::size_t count = 0;
        for (Shard &shard : shards) {
            std::lock_guard<std::mutex> lock(shard.mutex);
            count += shard.owned.size();
        }
        return count;
    }

private:
    // Split by address (partOf).
    struct alignas(64) Shard {
        std::mutex mutex;
        std::unordered_map<void *, std::size_t> owned; // by the callers: the sizes allocated
    };
    static constexpr std::size_t SHARDS = 16;

    Shard &shardOf(const void *block) { return shards[partOf(block, SHARDS)]; }

    Shard shards[SHARDS];
};

using PayloadReleaseFunction = void (*)(void *);

class ExternalPayloads {
public:
    // Records an external payload put on the bus; false when that address
    // is on the bus already. Throws std::bad_alloc.
    bool add(const void *payload, PayloadReleaseFunction release, void *opaque)
    {
        Shard &shard = shardOf(payload);
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (!shard.byAddress.emplace(payload, Release{release, opaque}).second)
            return false;
        shard.out.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Forgets a payload whose post was refused, calling nothing.
    void forget(const void *payload) { take(shardOf(payload), payload); }

    // When block is an external payload: forgets it, calls its release and
    // returns true. False for every other block (at once while its part of
    // the table is empty).
    bool finish(const void *block)
    {
        Shard &shard = shardOf(block);
        if (shard.out.load(std::memory_order_relaxed) == 0)
            return false;
        const Release release = take(shard, block);
        if (release.function == nullptr)
            return false;
        release.function(release.opaque);
        return true;
    }

    std::size_t count() const
    {
        std::size_t total = 0;
        for (const Shard &shard : shards)
            total += shard.out.load(std::memory_order_relaxed);
        return total;
    }

private:
    struct Release {
        PayloadReleaseFunction function = nullptr;
        void *opaque = nullptr;
    };
    // Split by address (partOf): the poster that adds and the thread that
    // finishes rarely meet on one lock.
    struct alignas(64) Shard {
        std::mutex mutex;
        std::unordered_map<const void *, Release> byAddress;
        std::atomic<std::size_t> out{0};
    };
    static constexpr std::size_t SHARDS = 16;

    Shard &shardOf(const void *payload) { return shards[partOf(payload, SHARDS)]; }

    Release take(Shard &shard, const void *payload)
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.byAddress.find(payload);
        if (found == shard.byAddress.end())
            return {};
        const Release release = found->second;
        shard.byAddress.erase(found);
        shard.out.fetch_sub(1, std::memory_order_relaxed);
        return release;
    }

    Shard shards[SHARDS];
};
