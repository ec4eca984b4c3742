// large_buffer_pool.h - a few large payload buffers kept for the next copy.
//
// A large copy (LARGE_BUFFER bytes or more) costs the allocator a trip to its
// page heap under one process-wide lock, and a fresh buffer is cold in the
// caches, so the copy into it runs at memory speed. Buffers freed by the last
// holder are kept here instead, and the next copy of about the same size
// takes one back: preferably one that its own thread wrote last (still in
// that core's caches; a buffer another core wrote has to be fetched from
// there line by line), otherwise the newest.
//
// Kept buffers are never given back to the allocator while they are kept, so
// they still count as allocated in its figures (tcmalloc's
// generic.current_allocated_bytes, which memory throttling reads): the pool
// hides no memory from the watch. It keeps at most KEPT_BUFFERS buffers and
// KEPT_BYTES bytes, so at most that much stays allocated after a burst.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unordered_map>

// Whether a copy is large is decided once, when it is made: by the size
// asked for (isLargeCopy). The pool records every large copy's buffer while
// it is out, and a released block is taken back only when it is recorded, so
// a small copy that the allocator happened to give a large block (a
// 260,000-byte request is a 256 KiB block in tcmalloc) stays a small copy at
// its release, and the count of large buffers out is exactly the records.
class LargeBufferPool {
public:
    static constexpr std::size_t LARGE_BUFFER = 256 * 1024;
    static constexpr int KEPT_BUFFERS = 8;
    static constexpr std::size_t KEPT_BYTES = 16 * 1024 * 1024;

    // The one rule: a copy of this many bytes is a large copy.
    static constexpr bool isLargeCopy(std::size_t size) { return size >= LARGE_BUFFER; }

    LargeBufferPool() = default;
    LargeBufferPool(const LargeBufferPool &) = delete;
    LargeBufferPool &operator=(const LargeBufferPool &) = delete;
    ~LargeBufferPool()
    {
        for (int i = 0; i < count; ++i)
            std::free(kept[i].block);
    }

    // A kept buffer of at least size bytes and not much more, or null; it is
    // out from now on. The calling thread is taken to write it.
    void *take(std::size_t size)
    {
        if (!isLargeCopy(size) || count.load(std::memory_order_relaxed) == 0)
            return nullptr;
        const pthread_t self = pthread_self();
        std::lock_guard<std::mutex> lock(mutex);
        int chosen = -1;
        for (int i = count - 1; i >= 0; --i) {
            const std::size_t capacity = kept[i].capacity;
            if (capacity < size || capacity - size > size / 8)
                continue;
            if (chosen < 0)
                chosen = i; // the newest that fits
            if (pthread_equal(kept[i].writer, self)) {
                chosen = i;
                break;
            }
        }
        if (chosen < 0)
            return nullptr;
        void *block = kept[chosen].block;
        if (!lendLocked(block, self))
            return nullptr; // stays kept
        keptBytes -= kept[chosen].capacity;
        removeKept(chosen);
        return block;
    }

    // A large copy's buffer that did not come from here is out, written by
    // the calling thread. False when there was no memory to record it: the
    // caller frees it.
    bool lend(void *block)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lendLocked(block, pthread_self());
    }

    // A released block: when it is a large copy's buffer that is out, it is
    // kept or freed here and the answer is true; otherwise false, and the
    // caller frees it.
    bool giveBack(void *block)
    {
        // A large copy's buffer holds at least LARGE_BUFFER bytes, so a
        // smaller block needs no look at the records.
        if (out.load(std::memory_order_relaxed) == 0 || malloc_usable_size(block) < LARGE_BUFFER)
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        auto found = lentOut.find(block);
        if (found == lentOut.end())
            return false;
        const pthread_t writer = found->second;
        forgetLentLocked(found);
        if (!keepLocked(block, writer))
            std::free(block);
        return true;
    }

    // Keeps a large buffer for a later copy (no longer out, if it was). False
    // when it is not kept: the caller frees it.
    bool keep(void *block)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pthread_t writer{};
        auto found = lentOut.find(block);
        if (found != lentOut.end()) {
            writer = found->second;
            forgetLentLocked(found);
        }
        return keepLocked(block, writer);
    }

    std::size_t bytesKept()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return keptBytes;
    }

    // Large copies' buffers out now.
    std::size_t buffersOut() const { return out.load(std::memory_order_relaxed); }

private:
    struct Kept {
        void *block;
        std::size_t capacity;
        pthread_t writer; // who wrote it last (0: not known)
    };
    using LentOut = std::unordered_map<void *, pthread_t>; // buffer -> its writer

    // Caller holds the mutex.
    bool keepLocked(void *block, pthread_t writer)
    {
        const std::size_t capacity = malloc_usable_size(block);
        if (capacity < LARGE_BUFFER || capacity > KEPT_BYTES)
            return false;
        // The oldest kept buffers make room for the newest.
        while (count > 0 && (count == KEPT_BUFFERS || keptBytes + capacity > KEPT_BYTES)) {
            std::free(kept[0].block);
            keptBytes -= kept[0].capacity;
            removeKept(0);
        }
        kept[count] = {block, capacity, writer};
        keptBytes += capacity;
        count.store(count + 1, std::memory_order_relaxed);
        return true;
    }
    void removeKept(int index)
    {
        for (int j = index + 1; j < count; ++j)
            kept[j - 1] = kept[j];
        count.store(count - 1, std::memory_order_relaxed);
    }
    bool lendLocked(void *block, pthread_t writer)
    {
        try {
            lentOut[block] = writer;
        } catch (const std::bad_alloc &) {
            return false;
        }
        out.store(lentOut.size(), std::memory_order_relaxed);
        return true;
    }
    void forgetLentLocked(LentOut::iterator record)
    {
        lentOut.erase(record);
        out.store(lentOut.size(), std::memory_order_relaxed);
    }

    std::mutex mutex;
    Kept kept[KEPT_BUFFERS] = {}; // oldest first
    LentOut lentOut;
    std::size_t keptBytes = 0;
    std::atomic<int> count{0};          // kept; written under the mutex, looked at without it
    std::atomic<std::size_t> out{0};    // lentOut's size; the same
};
