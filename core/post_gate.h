// post_gate.h - whether the bus still takes messages for delivery.
//
// A queued post passes the gate around its push: it enters, pushes and
// leaves. The stop closes the gate and waits until no post is inside, so the
// queue then holds exactly what was accepted before the stop began; every
// later post finds the gate closed and is refused (POST_STOPPING), and
// nothing it carried is queued. The wait is short: a post inside only writes
// its record (a reply's wait for its turn comes before the gate).
//
// Posters count themselves in one of SLOTS counters, each on a cache line of
// its own, chosen per thread: a post costs two locked instructions on a line
// its thread mostly has to itself, never one line all posters fight over.
// Entering is a sequentially consistent increment, then a look at the
// closed flag; closing is a sequentially consistent store of the flag, then
// a look at every counter. So either the poster sees the gate closed, or the
// stop sees the poster inside and waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class PostGate {
public:
    // true: inside, leave() must follow; false: closed, nothing to leave.
    bool enter()
    {
        Slot &slot = slots[threadSlot()];
        slot.inside.fetch_add(1, std::memory_order_seq_cst);
        if (closedFlag.load(std::memory_order_seq_cst)) {
            slot.inside.fetch_sub(1, std::memory_order_release);
            return false;
        }
        return true;
    }
    void leave() { slots[threadSlot()].inside.fetch_sub(1, std::memory_order_release); }

    // Refuses every post from now on and waits for those inside to leave.
    void close()
    {
        closedFlag.store(true, std::memory_order_seq_cst);
        for (Slot &slot : slots)
            while (slot.inside.load(std::memory_order_seq_cst) != 0)
                std::this_thread::yield();
    }
    void open() { closedFlag.store(false, std::memory_order_seq_cst); }
    bool closed() const { return closedFlag.load(std::memory_order_relaxed); }

private:
    static constexpr unsigned SLOTS = 64;
    struct alignas(64) Slot {
        std::atomic<uint32_t> inside{0};
    };

    // The calling thread's counter, handed out in turn on its first post.
    static unsigned threadSlot()
    {
        static std::atomic<unsigned> next{0};
        static thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed) % SLOTS;
        return mine;
    }

    alignas(64) std::atomic<bool> closedFlag{false};
    Slot slots[SLOTS];
};

// One post inside the gate for its scope, when the gate let it in.
class PostGatePass {
public:
    explicit PostGatePass(PostGate &gate) : gate(gate), inside(gate.enter()) {}
    ~PostGatePass()
    {
        if (inside)
            gate.leave();
    }
    PostGatePass(const PostGatePass &) = delete;
    PostGatePass &operator=(const PostGatePass &) = delete;
    explicit operator bool() const { return inside; }

private:
    PostGate &gate;
    const bool inside;
};
