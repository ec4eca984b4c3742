// external_payloads.h - the payloads on the bus that the core does not own.
//
// Each external payload is on the bus with the release to call once its last
// holder lets go. The poster records it at its post and the thread that lets
// it go (the delivery thread, mostly) finds it again by address: two threads
// meet on the record at every message. The table is split into parts by a
// hash of the address, and each part keeps its first few records in the
// cache line of its own lock, so that the lock's line brings the record
// with it; the rest go to an address table beside. The counts of the parts
// let every other release (a copy's) skip the table at one look, and no
// look at all is needed before the first external payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "memory/address_table.h"
#include "threads/spin_lock.h"

using PayloadReleaseFunction = void (*)(void *);

class ExternalPayloads {
public:
    // Records an external payload put on the bus; false when that address
    // is on the bus already. Throws std::bad_alloc.
    bool add(const void *payload, PayloadReleaseFunction release, void *opaque)
    {
        if (!used.load(std::memory_order_relaxed))
            used.store(true, std::memory_order_relaxed); // seen by the releasing thread with the post itself
        Part &part = partOf(payload);
        std::lock_guard<zelk::SpinLock> lock(part.guard);
        if (part.findNear(payload) != nullptr)
            return false;
        const Release record{release, opaque};
        if (!part.placeNear(payload, record)) {
            if (!part.beside.insert(payload, record))
                return false;
            part.besideUsed = true;
        }
        part.out.store(part.out.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        part.added.store(part.added.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }

    // Forgets a payload whose post was refused, calling nothing.
    void forget(const void *payload) { take(partOf(payload), payload); }

    // When block is an external payload: forgets it, calls its release and
    // returns true. False for every other block (at once while its part of
    // the table is empty).
    bool finish(const void *block)
    {
        if (!used.load(std::memory_order_relaxed))
            return false;
        Part &part = partOf(block);
        prefetchForWrite(part);
        if (part.out.load(std::memory_order_relaxed) == 0)
            return false;
        const Release release = take(part, block);
        if (release.function == nullptr)
            return false;
        release.function(release.opaque);
        return true;
    }

    // Asks for the line that holds (or would hold) the record of block to
    // be brought to this thread for writing, ahead of an add or a finish:
    // the line the other thread wrote last comes over meanwhile.
    void prefetch(const void *block) const
    {
        if (used.load(std::memory_order_relaxed))
            prefetchForWrite(partOf(block));
    }

    // External payloads on the bus now.
    std::size_t count() const
    {
        std::size_t total = 0;
        for (std::size_t i = 0; i < PARTS; ++i)
            total += parts[i].out.load(std::memory_order_relaxed);
        return total;
    }
    // External payloads ever put on the bus, and ever let go (taken out of
    // the table to be released, its release called next on the same
    // thread; or forgotten after a refusal). Exact while no post or release
    // runs.
    std::uint64_t addedEver() const
    {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < PARTS; ++i)
            total += parts[i].added.load(std::memory_order_relaxed);
        return total;
    }
    std::uint64_t goneEver() const { return addedEver() - count(); }

private:
    struct Release {
        PayloadReleaseFunction function = nullptr;
        void *opaque = nullptr;
    };
    struct Near {
        const void *address = nullptr; // null: free
        Release release;
    };
    static constexpr std::size_t NEAR = 2;
    // The lock, the counts and the near records in the part's first cache
    // line; the table beside, for the records that did not fit, after it
    // (looked at only once it held some). The counts are written under the
    // guard and looked at without it; they are the part's own, on the line
    // the guard brings anyway, so that a post or release pays no other
    // atomic read-modify-write (each waits for the thread's earlier stores).
    struct alignas(64) Part {
        zelk::SpinLock guard;
        bool besideUsed = false;           // beside held a record once
        std::atomic<std::uint32_t> out{0}; // on the bus
        std::atomic<std::uint64_t> added{0}; // ever put on the bus
        Near near[NEAR];
        AddressTable<Release> beside;

        // Under the guard: the record of address, or null.
        Release *findNear(const void *address)
        {
            for (Near &one : near)
                if (one.address == address)
                    return &one.release;
            return besideUsed ? beside.find(address) : nullptr;
        }
        // Under the guard: false when every near place is taken.
        bool placeNear(const void *address, const Release &release)
        {
            for (Near &one : near)
                if (one.address == nullptr) {
                    one = Near{address, release};
                    return true;
                }
            return false;
        }
    };
    static_assert(offsetof(Part, beside) == 64, "the lock, the count and the near records fill one cache line");
    // Enough parts that the payloads of a few posters' rings (some hundred
    // on the bus at once) rarely leave the near places.
    static constexpr unsigned PART_BITS = 8;
    static constexpr std::size_t PARTS = std::size_t(1) << PART_BITS;

    // The bits of the address above a heap block's 16-byte alignment,
    // mixed: the top bits of the product spread large aligned buffers (a
    // device's ring of 1 MiB frames) as well as small ones.
    Part &partOf(const void *payload) { return parts[partIndex(payload)]; }
    const Part &partOf(const void *payload) const { return parts[partIndex(payload)]; }
    static std::size_t partIndex(const void *payload)
    {
        const std::uint64_t bits = reinterpret_cast<std::uintptr_t>(payload) >> 4;
        return std::size_t((bits * 0x9E3779B97F4A7C15ull) >> (64 - PART_BITS));
    }

    // Asks for the part's line to be written: finish looks at its count
    // and then takes its lock, and the line last written by the poster
    // would otherwise come over twice (to read, then to write).
    static void prefetchForWrite(const Part &part)
    {
#if defined(__x86_64__)
        asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char *>(&part)));
#else
        __builtin_prefetch(&part, 1, 3);
#endif
    }

    Release take(Part &part, const void *payload)
    {
        std::lock_guard<zelk::SpinLock> lock(part.guard);
        Release release;
        bool found = false;
        for (Near &one : part.near)
            if (one.address == payload) {
                release = one.release;
                one = Near{};
                found = true;
                break;
            }
        if (!found && part.besideUsed) {
            const Release *beside = part.beside.find(payload);
            if (beside == nullptr)
                return {};
            release = *beside;
            part.beside.erase(payload);
            found = true;
        }
        if (!found)
            return {};
        part.out.store(part.out.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        return release;
    }

    // Set by the first add and never cleared: until then a copy's release
    // (and its prefetch) looks at no part, so that a bus that never carried
    // an external payload keeps no part's line in its caches.
    alignas(64) std::atomic<bool> used{false};
    // Apart from the heap that keeps the table (their 32 KiB would push
    // the heap's other members apart).
    const std::unique_ptr<Part[]> parts{new Part[PARTS]};
};
