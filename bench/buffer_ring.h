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
// allocated at its first take of a size (the run's payload size). The
// releases count in one cache line that only the releasing threads write;
// the poster rereads it only when what it read last says its next buffer is
// still out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <sched.h>

namespace bench {

class BufferRing {
public:
    // Buffers per ring: within what a capture device keeps (4-32).
    static constexpr std::size_t BUFFERS = 32;
    // A poster that finds its next buffer still out waits until this many
    // came back, as a device refills its queue in groups: a poster ahead of
    // its receiver would otherwise meet it on the ring at every buffer.
    static constexpr std::size_t REFILL = 8;

    using Returns = std::atomic<std::uint8_t>; // one per buffer, counts its releases

    BufferRing() = default;
    BufferRing(const BufferRing &) = delete;
    BufferRing &operator=(const BufferRing &) = delete;

    // Only once allBack() said so.
    ~BufferRing()
    {
        for (void *buffer : data)
            std::free(buffer);
    }

    // Waits (bounded) until every buffer came back; false when one did not.
    bool allBack()
    {
        for (std::size_t i = 0; i < BUFFERS; ++i)
            if (!waitBack(i, i))
                return false;
        return true;
    }

    struct Taken {
        void *data = nullptr;      // null: memory ran out, or the buffer never came back
        Returns *release = nullptr; // the release's argument (giveBack)
    };

    // The next buffer of size bytes. The caller posts taken.data and passes
    // taken.release to the release (giveBack), or to putBack when the post
    // was refused.
    Taken take(std::size_t size)
    {
        const std::size_t i = next;
        if (!isBack(i) && !waitBack(i, (i + REFILL - 1) % BUFFERS))
            return {};
        if (!fit(i, size))
            return {};
        ++takes[i];
        next = (next + 1) % BUFFERS;
        return {data[i], &returns.counts[i]};
    }

    // The release: the buffer whose count this is came back. One release
    // per take, so a buffer's count has one writer at a time.
    static void giveBack(void *count)
    {
        Returns &returned = *static_cast<Returns *>(count);
        returned.store(std::uint8_t(returned.load(std::memory_order_relaxed) + 1), std::memory_order_release);
    }
    static void putBack(Taken taken) { giveBack(taken.release); }

private:
    // A release that has not come back by then never will (a run's own
    // time-out is a minute).
    static constexpr std::chrono::seconds WAIT_LIMIT{60};

    // From what the poster last read of the counts (reread when it says
    // not): a buffer is back when it was released as often as taken.
    bool isBack(std::size_t i)
    {
        if (seen[i] == takes[i])
            return true;
        for (std::size_t j = 0; j < BUFFERS; ++j) // one cache line
            seen[j] = returns.counts[j].load(std::memory_order_acquire);
        return seen[i] == takes[i];
    }

    // Spins briefly, then yields, until buffers first and also are back;
    // false when they did not come back within WAIT_LIMIT.
    bool waitBack(std::size_t first, std::size_t also)
    {
        std::chrono::steady_clock::time_point deadline{};
        for (unsigned round = 0; !(isBack(first) && isBack(also)); ++round) {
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

    // A buffer back holds size bytes (allocated at its first take of that
    // size).
    bool fit(std::size_t i, std::size_t size)
    {
        if (data[i] != nullptr && sizes[i] == size)
            return true;
        std::free(data[i]);
        sizes[i] = 0;
        if ((data[i] = std::malloc(size == 0 ? 1 : size)) == nullptr)
            return false;
        sizes[i] = size;
        return true;
    }

    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // Written by the releasing threads only, in a line of their own.
    struct alignas(64) Counts {
        Returns counts[BUFFERS] = {};
    };
    Counts returns;
    // The poster's own.
    std::uint8_t takes[BUFFERS] = {};
    std::uint8_t seen[BUFFERS] = {};
    void *data[BUFFERS] = {};
    std::size_t sizes[BUFFERS] = {};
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
