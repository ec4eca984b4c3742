// sync.cpp - counting semaphore, auto-reset trigger and millisecond sleep.
#include "threads/sync.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

#include "threads/scoped_count.h"

namespace zelk {

namespace {

// How long a waiter looks for a post before it sleeps: a wake-up from the
// kernel costs tens of microseconds on these machines.
constexpr int SPINS_BEFORE_SLEEP = 2000;

// The adaptive wait's shortest spin: about what a sleep and a kernel
// wake-up cost the waiter, so a spin that is answered never costs more
// than the sleep it saves.
constexpr int64_t LEAST_SPIN_NS = 20000;

int64_t nanosecondsSince(std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
}

void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

Semaphore::Semaphore(int initialCount) : count(initialCount) {}

// Takes one unit if there is one.
bool Semaphore::tryTake()
{
    int units = count.load(std::memory_order_seq_cst);
    while (units > 0)
        if (count.compare_exchange_weak(units, units - 1, std::memory_order_seq_cst))
            return true;
    return false;
}

void Semaphore::wait()
{
    for (int spin = 0; spin < SPINS_BEFORE_SLEEP; ++spin) {
        if (tryTake())
            return;
        spinPause();
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Counted as a sleeper before the last look: a post either leaves a unit
    // that look finds, or sees the sleeper and notifies under the mutex.
    // A thread cancelled in its wait is unwound from there: the count of
    // sleepers still comes down.
    const ScopedCount asleep(sleepers);
    while (!tryTake())
        available.wait(lock);
}

bool Semaphore::waitFor(int milliseconds)
{
    for (int spin = 0; spin < SPINS_BEFORE_SLEEP; ++spin) {
        if (tryTake())
            return true;
        spinPause();
    }
    // On the wall clock (a plain timed wait, a cancellation point the
    // sanitizers know); a clock step only moves when the wait gives up.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(mutex);
    // As in wait: counted before the last look, and uncounted also when a
    // cancelled thread is unwound from the wait.
    const ScopedCount asleep(sleepers);
    while (!tryTake()) {
        if (available.wait_until(lock, deadline) == std::cv_status::timeout)
            return tryTake();
    }
    return true;
}

void Semaphore::post()
{
    count.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard<std::mutex> lock(mutex); }
        available.notify_one();
    }
}

// Clears the event if it was set; true when it was.
bool Trigger::take()
{
    return set.load(std::memory_order_relaxed) && set.exchange(false, std::memory_order_seq_cst);
}

void Trigger::post()
{
    // Already set: the waiter has yet to take it, and whatever was done before
    // this post is visible to it once it does. Everything here, the waiter's
    // take and the stop flag are ordered in one total order (seq_cst), so a
    // set seen here cannot be one the waiter already cleared before the work
    // this post announces. A mere look keeps posters off each other's cache
    // line while the waiter is busy.
    if (set.load(std::memory_order_seq_cst) || set.exchange(true, std::memory_order_seq_cst))
        return;
    // A waiter counts itself as a sleeper before its last look at the flag,
    // and this looks for sleepers after setting it: one of the two sees the
    // other. The mutex keeps the notification out of the gap between that
    // look and the waiter's sleep.
    if (sleepers.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard<std::mutex> lock(mutex); }
        wake.notify_one();
    }
}

bool Trigger::spinUntil(std::chrono::steady_clock::time_point until, WorkLook work)
{
    // The clock is read once per round of pauses; a round takes about a
    // microsecond.
    constexpr int PAUSES_PER_LOOK_AT_CLOCK = 32;
    do {
        for (int spin = 0; spin < PAUSES_PER_LOOK_AT_CLOCK; ++spin) {
            if (take() || work.found())
                return true;
            spinPause();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void Trigger::sleepUntilPosted(WorkLook work, std::atomic<uint64_t> *sleepCount)
{
    std::unique_lock<std::mutex> lock(mutex);
    const ScopedCount asleep(sleepers);
    // The read-modify-write, unlike take()'s first look, cannot miss a post
    // that did not see this sleeper; the look at the work comes after this
    // sleeper was counted, so work put there before postIfAsleep missed the
    // sleeper is found here.
    if (set.exchange(false, std::memory_order_seq_cst) || work.found())
        return;
    if (sleepCount != nullptr)
        bump(*sleepCount);
    do
        wake.wait(lock);
    while (!set.exchange(false, std::memory_order_seq_cst) && !work.found());
}

void Trigger::postIfAsleep()
{
    // The work was announced by a seq_cst read-modify-write (the queue's
    // ticket); this look at the sleepers is seq_cst too, as are the waiter's
    // count and its look at the work: in that one total order one of the two
    // sees the other. No fence is needed (one would wait here for every
    // store of the payload copy before it).
    if (sleepers.load(std::memory_order_seq_cst) > 0)
        post();
}

void Trigger::wait()
{
    if (!spinUntil(std::chrono::steady_clock::now() + std::chrono::nanoseconds(lookNs)))
        sleepUntilPosted();
}

int64_t Trigger::spinBudgetNs() const
{
    if (lookNs <= 0 || std::popcount(answeredWithinLook) < SPIN_AFTER_ANSWERED)
        return 0;
    return std::min(lookNs, std::max(2 * answerNs, LEAST_SPIN_NS));
}

void Trigger::noteAnswer(int64_t waitedNs)
{
    const bool within = lookNs > 0 && waitedNs <= lookNs;
    answeredWithinLook = uint8_t(answeredWithinLook << 1 | (within ? 1 : 0));
    // The longest recent answer, forgotten by an eighth per answer: one
    // late answer lengthens the next spins for a while, not for good.
    if (within)
        answerNs = std::max(waitedNs, answerNs - answerNs / 8);
}

void Trigger::waitAdaptively(WorkLook work)
{
    const auto started = std::chrono::steady_clock::now();
    const int64_t budget = spinBudgetNs();
    bool answered = false;
    if (budget > 0) {
        bump(spins);
        answered = spinUntil(started + std::chrono::nanoseconds(budget), work);
        if (answered)
            bump(spinsFound);
    }
    if (!answered)
        sleepUntilPosted(work, &sleeps);
    // A post that brought no work (a wake-up for the stop, say) says
    // nothing about how fast the work comes.
    if (work.look == nullptr || work.found())
        noteAnswer(nanosecondsSince(started));
}

Trigger::WaitCounts Trigger::waitCounts() const
{
    WaitCounts counts;
    counts.spins = spins.load(std::memory_order_relaxed);
    counts.spinsFound = spinsFound.load(std::memory_order_relaxed);
    counts.sleeps = sleeps.load(std::memory_order_relaxed);
    return counts;
}

void sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace zelk
