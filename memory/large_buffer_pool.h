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
#include <pthread.h>

class LargeBufferPool {
public:
    static constexpr std::size_t LARGE_BUFFER = 256 * 1024;
    static constexpr int KEPT_BUFFERS = 8;
    static constexpr std::size_t KEPT_BYTES = 16 * 1024 * 1024;

    LargeBufferPool() = default;
    LargeBufferPool(const LargeBufferPool &) = delete;
    LargeBufferPool &operator=(const LargeBufferPool &) = delete;
    ~LargeBufferPool()
    {
        for (int i = 0; i < count; ++i)
            std::free(kept[i].block);
    }

    // A kept buffer of at least size bytes and not much more, or null. The
    // calling thread is taken to write it.
    void *take(std::size_t size)
    {
        if (size < LARGE_BUFFER || count.load(std::memory_order_relaxed) == 0)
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
        keptBytes -= kept[chosen].capacity;
        removeKept(chosen);
        lendLocked(block, self);
        return block;
    }

    // The calling thread writes a large buffer that did not come from here.
    void lend(void *block)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lendLocked(block, pthread_self());
    }

    // Keeps a buffer that made a large copy. False when it was not kept: the
    // caller frees it.
    bool keep(void *block)
    {
        const std::size_t capacity = malloc_usable_size(block);
        if (capacity < LARGE_BUFFER || capacity > KEPT_BYTES)
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        // The oldest kept buffers make room for the newest.
        while (count > 0 && (count == KEPT_BUFFERS || keptBytes + capacity > KEPT_BYTES)) {
            std::free(kept[0].block);
            keptBytes -= kept[0].capacity;
            removeKept(0);
        }
        kept[count] = {block, capacity, writerOf(block)};
        keptBytes += capacity;
        count.store(count + 1, std::memory_order_relaxed);
        return true;
    }

    std::size_t bytesKept()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return keptBytes;
    }

private:
    struct Kept {
        void *block;
        std::size_t capacity;
        pthread_t writer; // who wrote it last (0: not known)
    };
    // Which thread writes a buffer that is out: the last LENT_RECORDS lent.
    struct Lent {
        void *block;
        pthread_t writer;
    };
    static constexpr int LENT_RECORDS = 32;

    // Caller holds the mutex.
    void removeKept(int index)
    {
        for (int j = index + 1; j < count; ++j)
            kept[j - 1] = kept[j];
        count.store(count - 1, std::memory_order_relaxed);
    }
    void lendLocked(void *block, pthread_t writer)
    {
        lent[lentNext] = {block, writer};
        lentNext = (lentNext + 1) % LENT_RECORDS;
    }
    pthread_t writerOf(void *block)
    {
        for (Lent &record : lent)
            if (record.block == block) {
                record.block = nullptr;
                return record.writer;
            }
        return pthread_t{};
    }

    std::mutex mutex;
    Kept kept[KEPT_BUFFERS] = {}; // oldest first
    Lent lent[LENT_RECORDS] = {};
    int lentNext = 0;
    std::size_t keptBytes = 0;
    std::atomic<int> count{0}; // written under the mutex, looked at without it
};
