// post_gate.h - whether the bus still takes messages for delivery.
//
// A queued post passes the gate around its push: it enters, pushes and
// leaves. The stop closes the gate and waits until no post is inside, so the
// queue then holds exactly what was accepted before the stop began; every
// later post finds the gate closed and is refused (POST_STOPPING), and
// nothing it carried is queued. The wait is short: a post inside only writes
// its record (a reply's wait for its turn comes before the gate).
//
// The posting side costs no locked instruction. Each posting thread holds a
// place (a word on a cache line of its own in every gate) from its first
// post until it ends, and only it writes that word: entering is a load and a
// store of it and then a look at the closed flag, leaving a store. The stop
// pays instead: it stores the flag and then has the kernel run a full
// barrier on every thread (threads/process_barrier.h) before it looks at the
// words, so either a poster sees the gate closed or the stop sees it inside
// and waits for it. A locked step here would also wait for every store of
// the record just written to the slot, which the delivery thread reads.
// Threads beyond the places, and a post from a thread exit handler after its
// thread gave its place back, count themselves in one shared word with
// sequentially consistent read-modify-writes, as every post does where the
// kernel refuses the barrier (then posters fence themselves).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "threads/process_barrier.h"

namespace post_gate_detail {
constexpr unsigned PLACES = 64;
constexpr unsigned SHARED_PLACE = PLACES;  // counted in the shared word
constexpr unsigned NO_PLACE = PLACES + 1;  // not assigned yet
// The calling thread's place; NO_PLACE until its first post.
extern constinit thread_local unsigned threadPlace;
// Takes a free place for the calling thread (kept until it ends), or
// answers SHARED_PLACE when none is free or the thread has given its back.
unsigned assignPlace();
} // namespace post_gate_detail

class PostGate {
public:
    // Returned by enter when the gate is closed: nothing to leave.
    static constexpr unsigned CLOSED = post_gate_detail::NO_PLACE;

    PostGate() { zelk::process_barrier::usable(); } // before any poster leaves its ordering to it

    // The caller's place when it is let in (leave(place) must follow), or
    // CLOSED.
    unsigned enter()
    {
        using namespace post_gate_detail;
        const unsigned place = threadPlace < PLACES ? threadPlace : assignPlace();
        if (place == SHARED_PLACE)
            return enterShared();
        std::atomic<uint32_t> &inside = places[place].inside;
        inside.store(inside.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // The mark before the look at the flag: ordered by the stop's
        // barrier, or here where there is none.
        if (zelk::process_barrier::markersFence())
            std::atomic_thread_fence(std::memory_order_seq_cst);
        else
            std::atomic_signal_fence(std::memory_order_seq_cst);
        if (closedFlag.load(std::memory_order_acquire)) {
            inside.store(inside.load(std::memory_order_relaxed) - 1, std::memory_order_release);
            return CLOSED;
        }
        return place;
    }
    // Release: what the post queued comes before the stop sees it out.
    void leave(unsigned place)
    {
        if (place == post_gate_detail::SHARED_PLACE) {
            shared.fetch_sub(1, std::memory_order_release);
            return;
        }
        std::atomic<uint32_t> &inside = places[place].inside;
        inside.store(inside.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    }

    // Refuses every post from now on and waits for those inside to leave.
    void close()
    {
        closedFlag.store(true, std::memory_order_seq_cst);
        // Every poster that has not marked itself by now sees the flag.
        zelk::process_barrier::run();
        for (Place &place : places)
            while (place.inside.load(std::memory_order_acquire) != 0)
                std::this_thread::yield();
        while (shared.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }
    void open() { closedFlag.store(false, std::memory_order_seq_cst); }
    bool closed() const { return closedFlag.load(std::memory_order_relaxed); }

private:
    struct alignas(64) Place {
        std::atomic<uint32_t> inside{0}; // written by the place's thread only
    };

    unsigned enterShared()
    {
        shared.fetch_add(1, std::memory_order_seq_cst);
        if (closedFlag.load(std::memory_order_seq_cst)) {
            shared.fetch_sub(1, std::memory_order_release);
            return CLOSED;
        }
        return post_gate_detail::SHARED_PLACE;
    }

    alignas(64) std::atomic<bool> closedFlag{false};
    alignas(64) std::atomic<uint32_t> shared{0};
    Place places[post_gate_detail::PLACES];
};

// One post inside the gate for its scope, when the gate let it in.
class PostGatePass {
public:
    explicit PostGatePass(PostGate &gate) : gate(gate), place(gate.enter()) {}
    ~PostGatePass()
    {
        if (place != PostGate::CLOSED)
            gate.leave(place);
    }
    PostGatePass(const PostGatePass &) = delete;
    PostGatePass &operator=(const PostGatePass &) = delete;
    explicit operator bool() const { return place != PostGate::CLOSED; }

private:
    PostGate &gate;
    const unsigned place;
};
