// test_threads.cpp - the thread layer: trigger, semaphore, stop signal, relax,
// finished flag and self-deleting threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "threads/sync.h"
#include "threads/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records the order of its steps; optionally relaxes once in its body.
class StepThread : public zelk::Thread {
public:
    explicit StepThread(bool autofree, int relaxMs = 0, std::atomic<int> *deleted = nullptr)
        : zelk::Thread(autofree), relaxMs(relaxMs), deleted(deleted)
    {
    }
    ~StepThread() override
    {
        if (deleted)
            deleted->fetch_add(1);
    }
    std::atomic<int> steps{0};
    std::atomic<bool> relaxSignalled{false};
    std::atomic<bool> cleanupSawFinished{true};

protected:
    void execute() override
    {
        if (relaxMs)
            relaxSignalled = relax(relaxMs);
        steps = 1;
    }
    void cleanup() override
    {
        cleanupSawFinished = finished();
        steps = steps * 10 + 2;
    }

private:
    int relaxMs;
    std::atomic<int> *deleted;
};

} // namespace

TEST(Trigger, PostBeforeWaitIsKeptAndPostsCoalesce)
{
    zelk::Trigger trigger;
    trigger.post();
    trigger.post();
    trigger.wait(); // returns at once: the earlier posts left it set
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        trigger.wait();
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke) << "two posts before one wait leave nothing for a second wait";
    trigger.post();
    EXPECT_TRUE(waitUntil([&] { return woke.load(); }));
    waiter.join();
}

namespace {

// Spins until cond holds or the deadline passed; for waits far shorter than
// waitUntil's polling step.
template <class Cond> bool spinUntil(Cond cond, Clock::time_point deadline)
{
    for (unsigned spins = 0;; ++spins) {
        if (cond())
            return true;
        if ((spins & 1023) == 0 && Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
}

} // namespace

// Every post must wake the waiter, the ones in the middle of a run too: each
// poster waits until the waiter has seen its post before it posts again, so
// a single lost wake-up stalls that poster and is counted. Both waits, the
// adaptive one with a look long enough to spin and one that never spins;
// and the adaptive one that looks at the work itself, posted to only while
// it sleeps (each post announced by the seq_cst increment of posted).
TEST(Trigger, LosesNoWakeUpUnderRacingPosts)
{
    struct Case {
        const char *name;
        int lookMicroseconds;
        bool adaptive;
        bool looksAtWork; // posters call postIfAsleep
    } cases[] = {{"wait", 60, false, false},
                 {"adaptive, spinning", 250, true, false},
                 {"adaptive, no look", 0, true, false},
                 {"adaptive, looking at the work", 250, true, true},
                 {"adaptive, looking at the work, no spin", 0, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelk::Trigger trigger(c.lookMicroseconds);
        constexpr int POSTERS = 3, ROUNDS = 10000;
        std::atomic<int> posted{0}, seen{0}, lost{0};
        std::atomic<bool> abandon{false};
        struct Counts {
            std::atomic<int> &posted, &seen;
        } counts{posted, seen};
        const zelk::Trigger::WorkLook work{
            [](const void *context) {
                const auto *both = static_cast<const Counts *>(context);
                return both->posted.load() > both->seen.load();
            },
            &counts};
        std::thread waiter([&] {
            while (seen.load() < POSTERS * ROUNDS && !abandon.load()) {
                if (c.looksAtWork)
                    trigger.waitAdaptively(work);
                else if (c.adaptive)
                    trigger.waitAdaptively();
                else
                    trigger.wait();
                seen.store(posted.load());
            }
        });
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::vector<std::thread> posters;
        for (int p = 0; p < POSTERS; ++p)
            posters.emplace_back([&] {
                for (int round = 0; round < ROUNDS; ++round) {
                    const int mine = posted.fetch_add(1) + 1;
                    if (c.looksAtWork)
                        trigger.postIfAsleep();
                    else
                        trigger.post();
                    if (!spinUntil([&] { return seen.load() >= mine; }, deadline)) {
                        lost.fetch_add(1);
                        return;
                    }
                }
            });
        for (std::thread &poster : posters)
            poster.join();
        EXPECT_EQ(lost.load(), 0) << "posters stalled by a lost wake-up";
        EXPECT_EQ(seen.load(), POSTERS * ROUNDS);
        abandon = true;
        trigger.post();
        waiter.join();
    }
}

namespace {

// How the post answering one adaptive wait comes: there already when the
// wait begins (a steady stream), or 20 ms after the waiter went to sleep (or
// began to spin): later than any look used here (the looks are long, so
// that a waiter held up by a busy machine still counts a post that was
// there as answered at once); with work for the waiter, or bare (the stop's
// wake-up, which brings no work).
enum class Answer { Ready, Late, BareReady, BareLate };

struct Phase {
    Answer answer;
    int waits;
    // What this phase's waits must show in the trigger's counts.
    uint64_t leastSpins, mostSpins, sleeps;
};

// Runs the phases' waits on this thread, a poster thread answering the late
// ones, and checks each phase's counts.
void runPhases(int lookMicroseconds, const std::vector<Phase> &phases)
{
    zelk::Trigger trigger(lookMicroseconds);
    std::atomic<bool> work{false};
    const zelk::Trigger::WorkLook look{
        [](const void *flag) { return static_cast<const std::atomic<bool> *>(flag)->load(); }, &work};
    for (std::size_t p = 0; p < phases.size(); ++p) {
        const Phase &phase = phases[p];
        SCOPED_TRACE("phase " + std::to_string(p));
        const bool bare = phase.answer == Answer::BareReady || phase.answer == Answer::BareLate;
        const bool late = phase.answer == Answer::Late || phase.answer == Answer::BareLate;
        const zelk::Trigger::WaitCounts before = trigger.waitCounts();
        for (int w = 0; w < phase.waits; ++w) {
            std::thread poster;
            auto answer = [&] {
                work = !bare;
                trigger.post();
            };
            if (late) {
                const zelk::Trigger::WaitCounts now = trigger.waitCounts();
                poster = std::thread([&, now] {
                    // Once the waiter sleeps or spins: a post while asleep
                    // must wake it.
                    ASSERT_TRUE(waitUntil([&] {
                        const zelk::Trigger::WaitCounts seen = trigger.waitCounts();
                        return seen.sleeps > now.sleeps || seen.spins > now.spins;
                    }));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    answer();
                });
            } else {
                answer();
            }
            trigger.waitAdaptively(look);
            work = false;
            if (poster.joinable())
                poster.join();
        }
        const zelk::Trigger::WaitCounts after = trigger.waitCounts();
        const uint64_t spins = after.spins - before.spins;
        EXPECT_GE(spins, phase.leastSpins);
        EXPECT_LE(spins, phase.mostSpins);
        EXPECT_LE(after.spinsFound - before.spinsFound, spins);
        EXPECT_EQ(after.sleeps - before.sleeps, phase.sleeps);
    }
}

} // namespace

// The adaptive wait spins only when spinning pays: once nearly all of its
// recent waits were answered within the look (a steady stream). A slow
// stream, or one whose every slow post is followed by a quick one (a frame
// and a second post for it), never makes it spin; a post that brings no
// work is not counted either way; a look of 0 never spins. Judged by the
// trigger's own counts of spins and sleeps. Every late post comes while the
// waiter sleeps (or spins) and must wake it, the bare ones too (the stop).
TEST(Trigger, AdaptiveWaitSpinsOnlyWhenSpinningPays)
{
    struct Case {
        const char *name;
        int lookMicroseconds;
        std::vector<Phase> phases;
    };
    const int steady = 64, warmUp = 8;
    const uint64_t all = steady, most = steady - warmUp;
    // A frame and a second post soon after it (its release, say), count times.
    auto slowThenQuick = [](int count) {
        std::vector<Phase> phases;
        for (int i = 0; i < count; ++i) {
            phases.push_back({Answer::Late, 1, 0, 0, 1});
            phases.push_back({Answer::Ready, 1, 0, 0, 0});
        }
        return phases;
    };
    const Case cases[] = {
        {"a steady stream is taken by spinning, never asleep", 10000, {{Answer::Ready, steady, most, all, 0}}},
        {"a look of 0 never spins", 0, {{Answer::Ready, steady, 0, 0, 0}, {Answer::Late, 4, 0, 0, 4}}},
        {"a slow stream never spins", 10000, {{Answer::Late, 10, 0, 0, 10}}},
        {"a slow stream with a quick post after each slow one never spins", 10000, slowThenQuick(8)},
        {"posts without work wake it and teach it nothing",
         10000,
         {{Answer::BareLate, 3, 0, 0, 3}, {Answer::BareReady, steady, 0, 0, 0}, {Answer::Late, 1, 0, 0, 1}}},
        {"a stream that turns steady is spun for, one that turns slow soon is not",
         10000,
         {{Answer::Late, 8, 0, 0, 8},
          {Answer::Ready, steady, most, all, 0},
          {Answer::Late, 2, 1, 2, 2},
          {Answer::Late, 8, 0, 0, 8}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runPhases(c.lookMicroseconds, c.phases);
    }
}

TEST(Semaphore, CountsUnitsAcrossThreads)
{
    zelk::Semaphore semaphore(2);
    semaphore.wait();
    semaphore.wait();
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            semaphore.wait();
            taken.fetch_add(1);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(taken.load(), 0) << "no unit is left after two waits on a count of 2";
    for (int i = 0; i < 3; ++i)
        semaphore.post();
    EXPECT_TRUE(waitUntil([&] { return taken.load() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken.load(), 3) << "three posts let exactly three waiters through";
    semaphore.post();
    for (std::thread &waiter : waiters)
        waiter.join();
}

// Each unit posted is taken exactly once, in count: the partner counts the
// pings it took before it answers, so every pong must find the count one
// higher than the last. A stall is seen as the driver not finishing.
TEST(Semaphore, PingPongNeverStalls)
{
    zelk::Semaphore ping(0), pong(0);
    constexpr int ROUNDS = 20000;
    std::atomic<int> pingsTaken{0}, miscounted{0}, rounds{0};
    std::atomic<bool> done{false};
    std::thread partner([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            ping.wait();
            pingsTaken.fetch_add(1);
            pong.post();
        }
    });
    std::thread driver([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            ping.post();
            pong.wait();
            if (pingsTaken.load() != i + 1)
                miscounted.fetch_add(1);
            rounds.fetch_add(1);
        }
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); }, 60000);
    EXPECT_TRUE(finished) << "stalled after " << rounds.load() << " rounds";
    if (!finished) // unstick both so that the threads can be joined
        for (int i = 0; i < ROUNDS; ++i) {
            ping.post();
            pong.post();
        }
    driver.join();
    partner.join();
    EXPECT_EQ(miscounted.load(), 0) << "a pong came back before its ping was taken";
    EXPECT_EQ(pingsTaken.load(), ROUNDS);
}

TEST(Thread, RunsBodyThenCleanupThenSetsFinished)
{
    StepThread thread(false);
    EXPECT_FALSE(thread.finished());
    thread.start();
    ASSERT_TRUE(waitUntil([&] { return thread.finished(); }));
    EXPECT_EQ(thread.steps.load(), 12);
    EXPECT_FALSE(thread.cleanupSawFinished.load());
}

TEST(Thread, SignalCutsRelaxShortEvenWhenItComesFirst)
{
    // A relax of a minute that the signal does not cut short outlasts the
    // wait below; relax answers true only when it was signalled.
    StepThread waiting(false, 60000);
    waiting.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiting.finished()) << "still relaxing before the signal";
    waiting.signal();
    ASSERT_TRUE(waitUntil([&] { return waiting.finished(); }, 30000));
    EXPECT_TRUE(waiting.relaxSignalled.load()) << "relax ended by the signal, not by its time";

    StepThread early(false, 60000);
    early.signal(); // before the thread even runs
    early.start();
    ASSERT_TRUE(waitUntil([&] { return early.finished(); }));
    EXPECT_TRUE(early.relaxSignalled.load());
}

TEST(Thread, RelaxWithoutSignalWaitsItsTime)
{
    StepThread thread(false, 30);
    thread.start();
    ASSERT_TRUE(waitUntil([&] { return thread.finished(); }));
    EXPECT_FALSE(thread.relaxSignalled.load());
}

TEST(Thread, AutofreeThreadDeletesItself)
{
    std::atomic<int> deleted{0};
    (new StepThread(true, 0, &deleted))->start();
    EXPECT_TRUE(waitUntil([&] { return deleted.load() == 1; }));
}
