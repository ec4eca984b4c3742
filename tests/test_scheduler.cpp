// test_scheduler.cpp - the supervision thread on a host driven by the test:
// memory threshold, clock jumps, the setting's effect, start-up Reads, stop.
#include <gtest/gtest.h>
#include <algorithm>
#include <climits>

#include "core/core.h"
#include <zelkserver/notices.h>
#include "supervision/scheduler.h"
#include "supervision/supervision.h"
#include "supervision_fakes.h"

namespace {

const time_t T = 1700000000;
const std::string LOW = "available system memory is low, throttling video";

std::string clockNotice(long long seconds)
{
    return "system time changed by " + std::to_string(seconds) + " seconds";
}

// Runs the core with one observing plugin and the fake host installed.
struct WatchedCore {
    TestHome home;
    FakeHost host;
    std::string observerPath;
    std::unique_ptr<Core> core;
    std::unique_ptr<FixturePlugin> observer;

    explicit WatchedCore(const char *coreXml = nullptr)
    {
        observerPath = home.addFixture("observer.so", observerConfig());
        if (coreXml != nullptr)
            home.writeFile("core.xml", coreXml);
        host.clock = T;
        core = std::make_unique<Core>(home.exeFileName());
        host.install(core->supervision().hostProbe());
    }
    void start()
    {
        core->Start();
        observer = std::make_unique<FixturePlugin>(observerPath);
    }
    // Stopping delivers everything still queued, so what the observer holds
    // afterwards is all that was posted.
    void stop() { core->Stop(); }
};

struct ThresholdCase {
    const char *name;
    bool ramKnown;
    uint64_t ram;
    uint64_t threshold;
};

TEST(Scheduler, ThresholdFollowsTotalRam)
{
    const ThresholdCase cases[] = {
        {"512 MiB", true, 512 * MiB, 512 * MiB},
        {"exactly 2 GiB", true, 2 * GiB, 2 * GiB},
        {"just over 2 GiB", true, 2 * GiB + 1, 2 * GiB},
        {"exactly 3 GiB", true, 3 * GiB, 2 * GiB},
        {"4 GiB", true, 4 * GiB, 3 * GiB},
        {"sysinfo failing", false, 0, 2 * GiB},
    };
    for (const ThresholdCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        FakeHost host;
        host.ticking = true;
        host.ramKnown = c.ramKnown;
        host.ram = c.ram;
        host.allocated = c.threshold + 1;
        Core core(home.exeFileName());
        host.install(core.supervision().hostProbe());
        SchedulerThread thread(core.supervision());
        thread.start();
        // One byte above the threshold is low; the threshold itself is not.
        EXPECT_TRUE(waitUntil([&] { return core.supervision().throttling().isThrottling(); }));
        host.allocated = c.threshold;
        EXPECT_TRUE(waitUntil([&] { return !core.supervision().throttling().isThrottling(); }));
        thread.signal();
    }
}

TEST(Scheduler, FailedAllocatorQueryLeavesTheStateAlone)
{
    TestHome home;
    FakeHost host;
    host.ticking = true;
    host.allocated = 8 * GiB;
    Core core(home.exeFileName());
    host.install(core.supervision().hostProbe());
    SchedulerThread thread(core.supervision());
    thread.start();
    ASSERT_TRUE(waitUntil([&] { return core.supervision().throttling().isThrottling(); }));
    host.allocatorWorks = false;
    host.allocated = 0;
    ASSERT_TRUE(host.waitClockReads(3));
    EXPECT_TRUE(core.supervision().throttling().isThrottling());
    thread.signal();
}

struct ClockCase {
    const char *name;
    int64_t jump;
    bool heldUp; // the thread itself is held while the clock moves on
    std::vector<std::string> notices;
};

TEST(Scheduler, ClockJumpsBeyondOneSecondAreAnnouncedOnce)
{
    const ClockCase cases[] = {
        {"forward an hour", 3600, false, {clockNotice(3600)}},
        {"back 5 s", -5, false, {clockNotice(-5)}},
        {"forward 1 s", 1, false, {}},
        {"back 1 s", -1, false, {}},
        {"forward 2 s", 2, false, {clockNotice(2)}},
        {"back 2 s", -2, false, {clockNotice(-2)}},
        {"thread held up 3 s", 3, true, {clockNotice(3)}},
        {"beyond the 32-bit range forward", int64_t(1) << 40, false, {clockNotice(2147483647)}},
        {"beyond the 32-bit range back", -(int64_t(1) << 40), false, {clockNotice(-2147483648LL)}},
    };
    for (const ClockCase &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedCore watched;
        watched.start();
        // After the first read the next one is compared with T.
        ASSERT_TRUE(watched.host.waitClockReads(1));
        if (c.heldUp) {
            ASSERT_TRUE(watched.host.holdNextRead());
            watched.host.clock += c.jump;
            watched.host.release();
        } else {
            watched.host.clock += c.jump;
        }
        // The read that sees the jump and one more that must not repeat it.
        ASSERT_TRUE(watched.host.waitReadsOf(T + c.jump, 2));
        watched.stop();
        const std::vector<std::string> texts = noticeTexts(*watched.observer);
        EXPECT_EQ(texts, c.notices);
        // A plugin tells the notice and its jump with the SDK's helper.
        for (const std::string &text : texts) {
            int seconds = 0;
            EXPECT_TRUE(zelk_notice_clock_jump(text.data(), text.size(), &seconds)) << text;
            EXPECT_EQ(seconds, int(std::clamp<int64_t>(c.jump, INT32_MIN, INT32_MAX)));
        }
    }
}

struct SettingCase {
    const char *name;
    const char *coreXml;
    std::vector<std::string> notices;
    std::vector<std::string> states;
    bool sampled;
};

// The clock moves 10 s and memory turns low within the same cycle.
TEST(Scheduler, SettingDecidesWhetherMemoryIsWatched)
{
    const SettingCase cases[] = {
        {"enabled", nullptr, {clockNotice(10), LOW}, {stateDocument(0, T), stateDocument(1, T + 10)}, true},
        {"disabled", "<Zelk><Memory Throttling=\"0\"/></Zelk>", {clockNotice(10)}, {}, false},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedCore watched(c.coreXml);
        watched.start();
        ASSERT_TRUE(watched.host.waitClockReads(1));
        ASSERT_TRUE(watched.host.holdNextRead());
        watched.host.clock += 10;
        watched.host.allocated = 8 * GiB;
        watched.host.release();
        // A second read of the new time: the cycle that saw it has ended.
        ASSERT_TRUE(watched.host.waitReadsOf(T + 10, 2));
        EXPECT_EQ(watched.core->supervision().throttling().isThrottling(), c.sampled);
        watched.stop();
        EXPECT_EQ(noticeTexts(*watched.observer), c.notices);
        EXPECT_EQ(stateDocuments(*watched.observer), c.states);
        EXPECT_EQ(watched.host.samples.load() > 0, c.sampled);
    }
}

TEST(Scheduler, StartupReadGoesToPluginsThatAcceptRead)
{
    TestHome home;
    const std::string reader = home.addFixture("reader.so", "id 0x10\nacceptsRead 1\n");
    const std::string other = home.addFixture("other.so", "id 0x11\nacceptsRead 0\n");
    FakeHost host;
    Core core(home.exeFileName());
    host.install(core.supervision().hostProbe());
    core.Start();
    FixturePlugin readerPlugin(reader);
    FixturePlugin otherPlugin(other);
    EXPECT_TRUE(waitUntil([&] { return !readerPlugin.callsTo(ENTRY_READ).empty(); }));
    ASSERT_TRUE(host.waitClockReads(3));
    core.Stop();
    EXPECT_EQ(readerPlugin.callsTo(ENTRY_READ).size(), 1u);
    EXPECT_TRUE(otherPlugin.callsTo(ENTRY_READ).empty());
}

TEST(Scheduler, StopEndsTheWatchWithinOneCycle)
{
    TestHome home;
    FakeHost host;
    Core core(home.exeFileName());
    host.install(core.supervision().hostProbe());

    // Signalled during a wait: the cycle in progress finishes, no other runs.
    {
        SchedulerThread thread(core.supervision());
        thread.start();
        ASSERT_TRUE(host.waitClockReads(2));
        ASSERT_TRUE(host.holdNextRead());
        thread.signal();
        const int readsAtSignal = host.clockReads.load();
        host.release();
        ASSERT_TRUE(waitUntil([&] { return thread.finished(); }));
        EXPECT_LE(host.clockReads.load(), readsAtSignal + 1);
    }
    // Signalled before it starts: the setup still runs, no cycle does.
    {
        std::remove("core.xml");
        const int readsBefore = host.clockReads.load();
        SchedulerThread thread(core.supervision());
        thread.signal();
        thread.start();
        ASSERT_TRUE(waitUntil([&] { return thread.finished(); }));
        EXPECT_EQ(host.clockReads.load(), readsBefore);
        EXPECT_FALSE(readFile(home.path() + "/core.xml").empty());
    }
}

} // namespace
