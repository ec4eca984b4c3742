// current_core.cpp - the registry of posting threads and the teardown's wait.
#include "core/current_core.h"

#include <mutex>

#include "threads/process_barrier.h"
#include "threads/sync.h"

namespace current_core_detail {

constinit thread_local CurrentCore::Poster *threadPoster = nullptr;

namespace {

// Every posting thread's word, linked through the words themselves (no
// allocation, so registering cannot fail).
struct Registry {
    std::mutex mutex;
    CurrentCore::Poster *first = nullptr;

    void add(CurrentCore::Poster &poster)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        poster.next = first;
        if (first != nullptr)
            first->previous = &poster;
        first = &poster;
    }
    void remove(CurrentCore::Poster &poster)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (poster.previous != nullptr)
            poster.previous->next = poster.next;
        else
            first = poster.next;
        if (poster.next != nullptr)
            poster.next->previous = poster.previous;
    }
    int depthSum()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        int total = 0;
        for (const CurrentCore::Poster *poster = first; poster != nullptr; poster = poster->next)
            total += int(poster->depth.load(std::memory_order_acquire));
        return total;
    }
};

Registry &registry()
{
    static Registry *const instance = new Registry; // outlives every thread's word
    return *instance;
}

constinit thread_local bool wordGone = false;

// A thread's word for its lifetime: registered when made, taken out when
// the thread ends.
struct ThreadWord {
    CurrentCore::Poster poster;
    ThreadWord() { registry().add(poster); }
    ~ThreadWord()
    {
        registry().remove(poster);
        threadPoster = nullptr;
        wordGone = true;
    }
};

} // namespace

CurrentCore::Poster *registerThread()
{
    if (wordGone)
        return nullptr;
    static thread_local ThreadWord word;
    threadPoster = &word.poster;
    return threadPoster;
}

} // namespace current_core_detail

using namespace current_core_detail;

void CurrentCore::set(Core *core)
{
    // Registered before any post may leave the ordering of its mark to it.
    zelk::process_barrier::usable();
    current.store(core, std::memory_order_seq_cst);
}

bool CurrentCore::clearAndWait(Core *core, std::chrono::milliseconds grace)
{
    current.compare_exchange_strong(core, nullptr, std::memory_order_seq_cst);
    // Every poster that has not marked itself by now will find no core.
    zelk::process_barrier::run();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (postsUnderWay() != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        zelk::sleepMs(1);
    }
    return true;
}

int CurrentCore::postsUnderWay()
{
    return unregistered.load(std::memory_order_acquire) + registry().depthSum();
}
