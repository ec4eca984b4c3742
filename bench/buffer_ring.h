// buffer_ring.h - fixed rings of frame buffers, as a capture device has.
//
// A capture device fills the buffers of a ring it allocated once and takes
// each back when its release is called; a demuxer's packets come from a pool
// likewise. The external rows of the zero-copy scenario give every poster
// such a ring: the poster takes the next buffer in turn (waiting while its
// release has not come back, as a device with no free buffer does), and the
// receiving side's release hands it back. The bus's external post and
// ZeroMQ's zero-copy messages use the same rings and the same release
// (BufferRing::giveBack), so both pay the same for their buffers.
//
// A lane borrows a ring from its contender's RingPool for its life. The last
// buffers of a run may come back after the run (ZeroMQ's receiver lets a
// message go at its next receive), so a ring goes back to the pool as it is
// and its next take of each buffer waits for that one; the pool frees the
// rings when it goes, once their buffers came back. Each buffer is
// allocated at its first take of a size (the run's payload size), and its
// flag has a cache line of its own, written by the poster when it takes it
// and by the releasing thread when it comes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <sched.h>

namespace bench {

class BufferRing {
public:
    // Buffers per ring: within what a capture device keeps (4-32), deep
    // enough that a receiver that takes a batch does not leave the poster
    // waiting for every buffer.
    static constexpr std::size_t BUFFERS = 32;

    struct alignas(64) Buffer {
        std::atomic<bool> out{false}; // taken, its release not yet come back
        void *data = nullptr;
        std::size_t size = 0;
    };

    BufferRing() = default;
    BufferRing(const BufferRing &) = delete;
    BufferRing &operator=(const BufferRing &) = delete;

    // Only once allBack() said so.
    ~BufferRing()
    {
        for (Buffer &buffer : buffers)
            std::free(buffer.data);
    }

    // Waits (bounded) until every buffer came back; false when one did not.
    bool allBack()
    {
        for (Buffer &buffer : buffers)
            if (!waitBack(buffer))
                return false;
        return true;
    }

    // The next buffer of size bytes, or null when memory ran out or it
    // never came back. The caller posts buffer->data and passes buffer to
    // the release (giveBack), or to putBack when the post was refused.
    Buffer *take(std::size_t size)
    {
        Buffer &buffer = buffers[next];
        if (!waitBack(buffer) || !fit(buffer, size))
            return nullptr;
        buffer.out.store(true, std::memory_order_relaxed);
        next = (next + 1) % BUFFERS;
        return &buffer;
    }

    // The release: the buffer (a Buffer of some ring) is free again.
    static void giveBack(void *buffer) { static_cast<Buffer *>(buffer)->out.store(false, std::memory_order_release); }
    static void putBack(Buffer *buffer) { giveBack(buffer); }

private:
    // A release that has not come back by then never will (a run's own
    // time-out is a minute).
    static constexpr std::chrono::seconds WAIT_LIMIT{60};

    // A buffer free again holds size bytes (allocated at the first take of
    // that size).
    static bool fit(Buffer &buffer, std::size_t size)
    {
        if (buffer.data != nullptr && buffer.size == size)
            return true;
        std::free(buffer.data);
        buffer.size = 0;
        if ((buffer.data = std::malloc(size == 0 ? 1 : size)) == nullptr)
            return false;
        buffer.size = size;
        return true;
    }

    // Spins briefly, then yields, while the buffer is out; false when it
    // did not come back within WAIT_LIMIT.
    static bool waitBack(Buffer &buffer)
    {
        std::chrono::steady_clock::time_point deadline{};
        for (unsigned round = 0; buffer.out.load(std::memory_order_acquire); ++round) {
            if (round < 64) {
                pause();
                continue;
            }
            if (round == 64)
                deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
            else if (round % 1024 == 0 && std::chrono::steady_clock::now() > deadline)
                return false;
            sched_yield();
        }
        return true;
    }

    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    Buffer buffers[BUFFERS];
    std::size_t next = 0;
};

// The rings of one contender's lanes: a lane borrows one for its life.
class RingPool {
public:
    RingPool() = default;
    RingPool(const RingPool &) = delete;
    RingPool &operator=(const RingPool &) = delete;
    // A ring whose buffers did not all come back is left allocated rather
    // than freed under a receiver that may still hand one back.
    ~RingPool()
    {
        for (std::unique_ptr<BufferRing> &ring : idle)
            if (!ring->allBack())
                (void)ring.release();
    }

    class Loan {
    public:
        explicit Loan(RingPool &pool) : pool(pool), ring(pool.borrow()) {}
        ~Loan() { pool.putBack(std::move(ring)); }
        Loan(const Loan &) = delete;
        Loan &operator=(const Loan &) = delete;
        BufferRing &operator*() const { return *ring; }
        BufferRing *operator->() const { return ring.get(); }

    private:
        RingPool &pool;
        std::unique_ptr<BufferRing> ring;
    };

private:
    std::unique_ptr<BufferRing> borrow()
    {
        std::lock_guard<std::mutex> lock(guard);
        if (idle.empty())
            return std::make_unique<BufferRing>();
        std::unique_ptr<BufferRing> ring = std::move(idle.back());
        idle.pop_back();
        return ring;
    }
    void putBack(std::unique_ptr<BufferRing> ring)
    {
        std::lock_guard<std::mutex> lock(guard);
        idle.push_back(std::move(ring));
    }

    std::mutex guard;
    std::vector<std::unique_ptr<BufferRing>> idle;
};

} // namespace bench
