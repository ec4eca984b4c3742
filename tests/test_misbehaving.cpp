// test_misbehaving.cpp - what the core does with plugins that break the rules:
// one that blocks in Close past the grace period, one that posts after its
// Unload, releases of addresses never held and double releases, and a flood
// into a receiver that sleeps. (A crash in Open is in the daemon tests: it
// takes the process with it.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "core/core.h"
#include "core/bus.h"
#include "supervision/supervision.h"
#include "supervision_fakes.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int64_t firstEntry(const FixturePlugin &plugin, int entry)
{
    const auto calls = plugin.callsTo(entry);
    return calls.empty() ? -1 : calls[0].enteredNs;
}

void sleepThreeGracePeriods(void *, void *, void *user)
{
    std::this_thread::sleep_for(3 * *static_cast<std::chrono::milliseconds *>(user));
}

} // namespace

// A Close runs on the stopping thread and cannot be cut short: the stop waits
// for it, however long. The grace period is for call threads, and the Close
// that outlasted it costs nothing more: every plugin is still closed before
// the first Unload, unloaded in order, and its library released once no call
// is inside it.
TEST(MisbehavingPlugin, BlockingInCloseLongerThanTheGracePeriodDelaysOnlyTheStop)
{
    TestHome home;
    LogCapture log;
    auto grace = std::chrono::milliseconds(200);
    FixturePlugin slow(home.addFixture("slow.so", "id 0x1\nmask5 2\n"), true);
    FixturePlugin after(home.addFixture("after.so", "id 0x2\nmask5 1\n"), true);
    slow.setHook(ENTRY_CLOSE, &sleepThreeGracePeriods, &grace);
    {
        ServerOptions options;
        options.callGracePeriod = grace;
        Core core(home.exeFileName(), options);
        core.Start();
        core.Stop();
    }
    const FixtureCall close = slow.callsTo(ENTRY_CLOSE).at(0);
    EXPECT_GE(std::chrono::nanoseconds(close.returnedNs - close.enteredNs), 3 * grace);
    EXPECT_LT(close.returnedNs, firstEntry(after, ENTRY_CLOSE)) << "close order kept";
    EXPECT_LT(firstEntry(after, ENTRY_CLOSE), firstEntry(slow, ENTRY_UNLOAD)) << "all closed first";
    EXPECT_LT(firstEntry(slow, ENTRY_UNLOAD), firstEntry(after, ENTRY_UNLOAD));
    EXPECT_TRUE(log.problems().empty()) << "both libraries released";
}

namespace {

// A thread of a plugin that goes on posting whatever the core does, counting
// the statuses it gets, until it is told to end. It can be held still.
class RoguePoster {
public:
    explicit RoguePoster(FixturePlugin &plugin) : plugin(plugin), thread([this] { run(); }) {}
    ~RoguePoster()
    {
        end = true;
        thread.join();
    }
    // Holds the thread between two posts; true once it is held.
    bool hold()
    {
        holding = true;
        return waitUntil([this] { return held.load(); });
    }
    void resume()
    {
        holding = false;
        waitUntil([this] { return !held.load(); });
    }
    uint64_t posts() const { return count.load(); }
    std::map<int32_t, uint64_t> statuses()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    void run()
    {
        unsigned char payload[64] = {7};
        while (!end) {
            if (holding) {
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            held = false;
            const PostResult result =
                plugin.post(makeMessage(plugin.id(), FLAG_MASK2, 0x00000001, payload, sizeof payload));
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++seen[result.status];
            }
            count.fetch_add(1);
            // Fast, but not so fast that the queue of the stopped core
            // grows by hundreds of megabytes while the test looks on.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    FixturePlugin &plugin;
    std::atomic<bool> end{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> held{false};
    std::atomic<uint64_t> count{0};
    std::mutex mutex;
    std::map<int32_t, uint64_t> seen;
    std::thread thread;
};

} // namespace

// The plugin's thread posts on through its Close and Unload and after the
// core let go of its library (this test keeps the copy mapped, as the thread
// runs in its code). From the stop on every post is refused (the stopping
// core queues none of them), and once the core is gone too.
TEST(MisbehavingPlugin, PostsFromItsOwnThreadAfterItsUnloadReturnedAreHarmless)
{
    TestHome home;
    LogCapture log;
    FixturePlugin rogue(home.addFixture("rogue.so", "id 0x31\n"), true);
    const std::string observerPath = home.addFixture("observer.so", "id 0x32\n");
    auto core = std::make_unique<Core>(home.exeFileName());
    core->Start();
    RoguePoster poster(rogue);
    ASSERT_TRUE(waitUntil([&] { return poster.posts() > 100; }));
    core->Stop();
    ASSERT_EQ(rogue.callsTo(ENTRY_UNLOAD).size(), 1u);
    const uint64_t atUnload = poster.posts();
    ASSERT_TRUE(waitUntil([&] { return poster.posts() > atUnload + 1000; })) << "still posting";

    // The core's destruction with posts still arriving is a matter of its
    // teardown; here the thread is held across it.
    ASSERT_TRUE(poster.hold());
    const uint64_t accepted = poster.statuses()[POST_OK];
    const uint64_t refusedAtStop = poster.statuses()[POST_STOPPING];
    EXPECT_EQ(accepted + refusedAtStop, poster.posts());
    EXPECT_GT(refusedAtStop, 1000u) << "refused once the stop began";
    EXPECT_EQ(core->bus().payloads().copiesMade(), core->bus().payloads().copiesFreed())
        << "nothing refused is kept";
    core.reset();
    poster.resume();
    ASSERT_TRUE(waitUntil([&] { return poster.posts() > accepted + refusedAtStop + 1000; }));
    ASSERT_TRUE(poster.hold());
    EXPECT_EQ(poster.statuses()[POST_OK], accepted);
    EXPECT_EQ(poster.statuses()[POST_STOPPING], refusedAtStop);
    EXPECT_EQ(poster.statuses()[POST_NO_MEMORY], poster.posts() - accepted - refusedAtStop)
        << "refused once no core exists";
    EXPECT_FALSE(FixturePlugin(observerPath).attached()) << "libraries released as usual";
    EXPECT_TRUE(log.problems().empty());
}

// Releases are matched by (address, holder): a plugin that releases what it
// never held, or releases twice, frees nothing that anyone else still holds,
// and every bus copy is freed exactly once.
TEST(MisbehavingPlugin, ReleasingANeverHeldAddressOrTwiceFreesNothingOfOthers)
{
    TestHome home;
    FixturePlugin keeper(home.addFixture("keeper.so", "id 0x41\nacceptsWrite 1\nmask2 0x1\nretain 1\n"), true);
    FixturePlugin twice(home.addFixture("twice.so", "id 0x42\nacceptsWrite 1\nmask2 0x1\nretain 1\n"), true);
    FixturePlugin stranger(home.addFixture("stranger.so", "id 0x43\n"), true);
    Core core(home.exeFileName());
    core.LoadPlugins();
    unsigned char bytes[100] = {1, 2, 3};
    ASSERT_EQ(stranger.post(makeMessage(0x43, FLAG_MASK2, 0x00000001, bytes, sizeof bytes)).status, POST_OK);
    core.deliverQueued();
    ASSERT_EQ(keeper.callsTo(ENTRY_WRITE).size(), 1u);
    void *held = const_cast<void *>(keeper.callsTo(ENTRY_WRITE)[0].payload);
    ASSERT_EQ(twice.callsTo(ENTRY_WRITE)[0].payload, held);
    const uint64_t freedBefore = core.bus().payloads().copiesFreed();
    auto release = [](FixturePlugin &plugin, void *address) {
        Message message = makeMessage(plugin.id(), FLAG_RELEASE, 0, address, 0);
        return plugin.post(message).status;
    };

    unsigned char neverHanded[8];
    EXPECT_EQ(release(stranger, neverHanded), POST_OK) << "an address no copy ever had";
    EXPECT_EQ(release(stranger, held), POST_OK) << "a copy others hold, released by a stranger";
    EXPECT_EQ(release(twice, held), POST_OK);
    EXPECT_EQ(release(twice, held), POST_OK) << "the second release of one hold";
    EXPECT_EQ(release(twice, held), POST_OK);
    EXPECT_EQ(core.bus().payloads().copiesFreed(), freedBefore) << "the keeper still holds it";
    EXPECT_EQ(static_cast<unsigned char *>(held)[2], 3) << "and can still read it";

    EXPECT_EQ(release(keeper, held), POST_OK);
    EXPECT_EQ(core.bus().payloads().copiesFreed(), freedBefore + 1);
    EXPECT_EQ(release(keeper, held), POST_OK) << "a release after the free";
    EXPECT_EQ(release(twice, held), POST_OK);
    EXPECT_EQ(core.bus().payloads().copiesFreed(), core.bus().payloads().copiesMade()) << "freed exactly once";
    core.Stop();
}

namespace {

// A stream message that opens (or re-opens) its source's admission, so that
// only throttling refuses it.
Message openingStreamMessage(uint32_t source, const void *payload, uint32_t size)
{
    Message message = makeMessage(source, FLAG_MASK0, TYPE_STREAM_CLASS | 0x1, payload, size);
    message.typeData[MESSAGE_STREAM_OPEN_INDEX] = 1;
    return message;
}

// What one queued message costs the process, as the memory watch sees it in
// this test: its payload block, its queue record and the allocator's share.
constexpr uint64_t COST_PER_MESSAGE = 256;
// The flood that was seen to make RSS grow for good; refused posts are cheap,
// so it runs in a few seconds even under the sanitizers.
constexpr uint64_t FLOOD_MESSAGES = 10'000'000;

} // namespace

// 10 million stream messages into a receiver that sleeps in every Write: the
// bus copies pile up until the memory watch sees them above the threshold,
// from then on stream posts are refused (POST_THROTTLED) instead of growing
// memory further; when the receiver wakes and catches up, memory goes back
// down and stream posts are accepted again.
TEST(MisbehavingPlugin, FloodIntoASleepingReceiverIsThrottledAndRecovers)
{
    TestHome home;
    fs::copy_file(SLEEPY_RECEIVER_PLUGIN_PATH, home.pluginsDir() + "/receiver.so");
    void *receiver = dlopen((home.pluginsDir() + "/receiver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(receiver, nullptr);
    auto wake = reinterpret_cast<void (*)()>(dlsym(receiver, "sleepy_receiver_wake"));
    auto delivered = reinterpret_cast<unsigned long (*)()>(dlsym(receiver, "sleepy_receiver_delivered"));
    FixturePlugin flood(home.addFixture("flood.so", "id 0x51\n"), true);

    FakeHost host;
    host.ticking = true;  // a memory sample on every cycle of the watch
    host.ram = 4 * MiB;   // the threshold: 4 MiB, about 16,000 queued messages
    Core core(home.exeFileName());
    host.install(core.supervision().hostProbe());
    core.supervision().hostProbe().allocatedBytes = [&core, &host](uint64_t &bytes) {
        host.samples.fetch_add(1);
        const PayloadHeap &heap = core.bus().payloads();
        bytes = (heap.copiesMade() - heap.copiesFreed()) * COST_PER_MESSAGE;
        return true;
    };
    core.Start();
    ASSERT_TRUE(waitUntil([&] { return host.samples.load() > 0; }));

    unsigned char payload[16] = {5};
    std::map<int32_t, uint64_t> statuses;
    uint64_t mostHeld = 0;
    for (uint64_t i = 0; i < FLOOD_MESSAGES; ++i) {
        ++statuses[flood.post(openingStreamMessage(0x51, payload, sizeof payload)).status];
        if (i % 65536 == 0)
            mostHeld = std::max(mostHeld, core.bus().payloads().copiesMade() - core.bus().payloads().copiesFreed());
    }
    EXPECT_GT(mostHeld, 4 * MiB / COST_PER_MESSAGE) << "memory grew past the threshold";
    EXPECT_GT(statuses[POST_THROTTLED], FLOOD_MESSAGES / 2) << "then stream posts were refused";
    EXPECT_EQ(statuses[POST_OK] + statuses[POST_THROTTLED], FLOOD_MESSAGES) << "nothing else";
    EXPECT_TRUE(core.supervision().throttling().isThrottling());

    wake();
    EXPECT_TRUE(waitUntil([&] { return core.bus().payloads().copiesFreed() == core.bus().payloads().copiesMade(); },
                          60000))
        << "the receiver caught up";
    EXPECT_TRUE(waitUntil([&] {
        return flood.post(openingStreamMessage(0x51, payload, sizeof payload)).status == POST_OK;
    }, 10000)) << "stream posts accepted again";
    EXPECT_GE(delivered(), statuses[POST_OK]) << "every accepted message was delivered";
    core.Stop();
    dlclose(receiver);
}
