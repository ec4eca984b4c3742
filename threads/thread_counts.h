// thread_counts.h - counters that each thread keeps for itself, summed on request.
//
// A counter that several threads bump on every message costs a locked
// instruction per bump, and that instruction waits for every store the
// thread made before it (a payload just copied, say). Here each thread
// counts into a block of its own, made at its first count, with plain
// stores; a sum walks the blocks under the registry's mutex. A thread that
// ends (or moves on to another set of counts) folds its block into the
// retired one, so nothing counted is lost and a process that starts a thread
// per request keeps no block per thread it ever ran. A thread whose block
// could not be made, or that counts from a thread exit handler after its
// block went, counts with locked instructions into a few shared slots. The
// counts are exact: a sum is every count made before it (as far as the
// caller has synchronized with the threads that made them).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "threads/thread_slot.h"

namespace zelk {

// COUNTERS counters; Owner tells one user's cached blocks from another's.
template <std::size_t COUNTERS, class Owner> class ThreadCounts {
public:
    // Counter k of the calling thread grows by `by`.
    void add(std::size_t k, std::uint64_t by = 1)
    {
        if (cachedRegistry == registry.get()) {
            std::atomic<std::uint64_t> &count = cachedBlock->count[k];
            count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
            return;
        }
        addSlowly(k, by);
    }

    // Counter k summed over every thread that ever counted.
    std::uint64_t sum(std::size_t k) const
    {
        std::uint64_t totals[COUNTERS] = {};
        addInto(totals);
        return totals[k];
    }
    // Every counter summed so, added into totals, in one look.
    void addInto(std::uint64_t (&totals)[COUNTERS]) const
    {
        for (const Block &slot : shared)
            slot.addInto(totals);
        std::lock_guard<std::mutex> lock(registry->mutex);
        registry->retired.addInto(totals);
        for (const auto &block : registry->threads)
            block->addInto(totals);
    }
    // Threads holding a block of their own now (ended threads hold none).
    std::size_t threadsCounting() const
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        return registry->threads.size();
    }

private:
    struct alignas(64) Block {
        std::array<std::atomic<std::uint64_t>, COUNTERS> count{};
        void addInto(std::uint64_t (&totals)[COUNTERS]) const
        {
            for (std::size_t k = 0; k < COUNTERS; ++k)
                totals[k] += count[k].load(std::memory_order_relaxed);
        }
    };
    struct Registry {
        std::mutex mutex;
        std::vector<std::unique_ptr<Block>> threads;
        Block retired; // written under mutex only

        void retire(const Block *block)
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = threads.begin(); it != threads.end(); ++it) {
                if (it->get() != block)
                    continue;
                for (std::size_t k = 0; k < COUNTERS; ++k)
                    retired.count[k].store(retired.count[k].load(std::memory_order_relaxed) +
                                               block->count[k].load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
                threads.erase(it);
                return;
            }
        }
    };
    // The calling thread's block in one registry, held while it counts
    // there; folded into the retired block when the thread ends or counts
    // into another registry.
    struct Membership {
        std::shared_ptr<Registry> registry;
        Block *block = nullptr;

        void leave()
        {
            cachedRegistry = nullptr;
            cachedBlock = nullptr;
            if (registry)
                registry->retire(block);
            registry.reset();
            block = nullptr;
        }
        ~Membership()
        {
            leave();
            threadEnded = true;
        }
    };
    static constexpr std::size_t SHARED_SLOTS = 8;

    // The look on every count (the core is linked into executables only, so
    // the cheap TLS model holds). The registry is held by the thread's
    // membership while cached, so its address cannot come back as another's.
    static inline thread_local Registry *cachedRegistry __attribute__((tls_model("initial-exec"))) = nullptr;
    static inline thread_local Block *cachedBlock __attribute__((tls_model("initial-exec"))) = nullptr;
    static inline thread_local bool threadEnded = false;

    // The thread's first count here (or its first since it counted
    // elsewhere): its block is made; without one it counts in the shared
    // slots.
    __attribute__((noinline)) void addSlowly(std::size_t k, std::uint64_t by)
    {
        if (!threadEnded && join()) {
            add(k, by);
            return;
        }
        shared[threadSlot<SHARED_SLOTS>()].count[k].fetch_add(by, std::memory_order_relaxed);
    }

    bool join() noexcept
    {
        thread_local Membership membership;
        membership.leave();
        try {
            auto block = std::make_unique<Block>();
            Block *raw = block.get();
            {
                std::lock_guard<std::mutex> lock(registry->mutex);
                registry->threads.push_back(std::move(block));
            }
            membership.registry = registry;
            membership.block = raw;
        } catch (...) {
            return false;
        }
        cachedRegistry = registry.get();
        cachedBlock = membership.block;
        return true;
    }

    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    Block shared[SHARED_SLOTS];
};

} // namespace zelk
