// current_core.h - the core plugins post to, and the posts under way in it.
//
// A post marks itself under way before it looks for the core, and the
// core's destructor takes the core off before it looks at the marks: a post
// that found the core is always seen by the destructor's wait, and a post
// that comes later finds no core.
//
// The posting side costs no locked instruction: each posting thread has a
// word of its own (its nesting depth of posts), which only it writes, with
// plain stores; between its mark and its look at the core there is only a
// compiler barrier. The rare side pays instead: after taking the core off,
// the destructor has the kernel run a full memory barrier on every thread of
// the process (membarrier(2), private expedited, registered once when the
// first core is made), which orders every poster's mark before its look as a
// fence of its own would. Where the kernel refuses that command, posters
// fence themselves.
//
// A thread's word lives in a registry of posting threads from its first post
// until it ends. A post made after its thread's word is gone (from a thread
// exit handler) counts itself in a shared word with a locked increment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "threads/process_barrier.h"

class Core;

class CurrentCore {
public:
    // One posting thread's mark, in the registry while its thread lives.
    struct Poster {
        std::atomic<uint32_t> depth{0}; // posts of this thread under way
        Poster *previous = nullptr;     // registry links, under its mutex
        Poster *next = nullptr;
    };

    // Runs post(core) with the current core, or returns false when there is
    // none; the post counts as under way while it runs (also when a
    // cancelled thread is unwound out of it).
    template <class Post> bool withCore(Post &&post)
    {
        const UnderWay mark(*this);
        Core *core = current.load(std::memory_order_acquire);
        if (core != nullptr)
            post(*core);
        return core != nullptr;
    }

    // Makes core the current one (registers the barrier on first use).
    void set(Core *core);
    // Takes core off if it is the current one, then waits up to grace for
    // the posts already inside to leave; false when one stayed.
    bool clearAndWait(Core *core, std::chrono::milliseconds grace);
    // Posts under way now.
    int postsUnderWay();

private:
    // Marks the calling thread's post under way for its scope.
    class UnderWay {
    public:
        explicit UnderWay(CurrentCore &owner);
        ~UnderWay();
        UnderWay(const UnderWay &) = delete;
        UnderWay &operator=(const UnderWay &) = delete;

    private:
        CurrentCore &owner;
        Poster *poster; // null: counted in the shared word
        uint32_t outer; // this thread's depth before this post
    };

    std::atomic<Core *> current{nullptr};
    std::atomic<int> unregistered{0}; // posts of threads without a word
};

namespace current_core_detail {
// The calling thread's word; null until its first post and after it is gone.
extern constinit thread_local CurrentCore::Poster *threadPoster;
// The calling thread's word, made and registered on its first post; null
// once its thread has let go of it.
CurrentCore::Poster *registerThread();
} // namespace current_core_detail

inline CurrentCore::UnderWay::UnderWay(CurrentCore &owner) : owner(owner), outer(0)
{
    using namespace current_core_detail;
    poster = threadPoster != nullptr ? threadPoster : registerThread();
    if (poster == nullptr) {
        owner.unregistered.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    // Only this thread writes its word: a load and a store, no locked step.
    outer = poster->depth.load(std::memory_order_relaxed);
    poster->depth.store(outer + 1, std::memory_order_relaxed);
    // The mark before the look at the core: ordered by the destructor's
    // barrier, or here where there is none.
    if (zelk::process_barrier::markersFence())
        std::atomic_thread_fence(std::memory_order_seq_cst);
    else
        std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline CurrentCore::UnderWay::~UnderWay()
{
    // Release: whatever the post did comes before the destructor sees it out.
    if (poster != nullptr)
        poster->depth.store(outer, std::memory_order_release);
    else
        owner.unregistered.fetch_sub(1, std::memory_order_release);
}
