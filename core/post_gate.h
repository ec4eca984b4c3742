// post_gate.h - whether the bus still takes messages for delivery.
//
// A queued post passes the gate around its push: it enters (one counted
// step), pushes and leaves. The stop closes the gate and waits until no post
// is inside, so the queue then holds exactly what was accepted before the
// stop began; every later post finds the gate closed and is refused
// (POST_STOPPING), and nothing it carried is queued. The wait is short: a
// post inside only writes its record (a reply's wait for its turn comes
// before the gate).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class PostGate {
public:
    // true: inside, leave() must follow; false: closed, nothing to leave.
    bool enter()
    {
        if (state.fetch_add(1, std::memory_order_acq_rel) & CLOSED) {
            state.fetch_sub(1, std::memory_order_release);
            return false;
        }
        return true;
    }
    void leave() { state.fetch_sub(1, std::memory_order_release); }

    // Refuses every post from now on and waits for those inside to leave.
    void close()
    {
        state.fetch_or(CLOSED, std::memory_order_acq_rel);
        while ((state.load(std::memory_order_acquire) & ~CLOSED) != 0)
            std::this_thread::yield();
    }
    void open() { state.fetch_and(~CLOSED, std::memory_order_acq_rel); }
    bool closed() const { return (state.load(std::memory_order_acquire) & CLOSED) != 0; }

private:
    static constexpr uint64_t CLOSED = uint64_t(1) << 63;
    std::atomic<uint64_t> state{0}; // CLOSED, plus the posts inside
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
