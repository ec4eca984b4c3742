// test_bus_core.cpp - the core's start and stop as the bus sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "bus_helpers.h"
#include "core/bus.h"
#include "memory/medium_block_pool.h"

TEST(CoreLifecycle, NeverStartedCoreStopsAtOnceAndCallsNoPlugin)
{
    TestHome home;
    const std::string path = home.addFixture("p.so", "id 0x10\n");
    {
        Core core(home.exeFileName());
        core.Stop();
    }
    FixturePlugin plugin(path);
    EXPECT_FALSE(plugin.attached()) << "the plugin was loaded";
}

TEST(CoreLifecycle, StartsAndStopsWithoutAPluginsDirectory)
{
    TestHome home;
    std::filesystem::remove_all(home.pluginsDir());
    Core core(home.exeFileName());
    EXPECT_TRUE(core.Start());
    const std::string text = "nobody listens";
    const Message message = textMessage(0x10, FLAG_MASK2, 0, text);
    EXPECT_EQ(postTo(core, message).status, POST_OK);
    EXPECT_TRUE(allCopiesFreed(core)) << "delivered to nobody, freed at the end of its delivery";
    core.Stop();
}

namespace {
// Posts a message from inside Close, after delivery has ended.
void postFromClose(void *, void *, void *user)
{
    static_cast<FixturePlugin *>(user)->post(textMessage(0x10, FLAG_MASK2, 0, "too late"));
}
} // namespace

TEST(CoreLifecycle, AMessageStillQueuedAtStopIsFreed)
{
    TestHome home;
    const std::string path = home.addFixture("p.so", "id 0x10\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
    Core core(home.exeFileName());
    core.Start();
    FixturePlugin plugin(path);
    plugin.setHook(ENTRY_CLOSE, &postFromClose, &plugin);
    core.Stop();
    EXPECT_TRUE(callsCarrying(plugin, ENTRY_WRITE, "too late").empty());
    EXPECT_EQ(core.bus().payloads().copiesMade(), core.bus().payloads().copiesFreed());
}

namespace {

// A plugin that holds its first Write until let go and posts again from
// every Write (a poster that never stops), and posts from its Close.
struct EndlessPoster {
    FixturePlugin *plugin = nullptr;
    std::atomic<bool> firstEntered{false}, mayGoOn{false};
    std::atomic<int> reposts{0};
    std::mutex mutex;
    std::map<int32_t, int> repostStatuses;
    std::atomic<int32_t> closeStatus{-100};

    static void write(void *, void *, void *user)
    {
        auto *self = static_cast<EndlessPoster *>(user);
        if (!self->firstEntered.exchange(true))
            waitUntil([self] { return self->mayGoOn.load(); }, 10000);
        // Bounded, so that a stop that delivers what arrives still ends.
        if (self->reposts.fetch_add(1) >= 2000)
            return;
        static const std::string text = "again";
        const int32_t status = self->plugin->post(textMessage(0x10, FLAG_MASK2, 0, text)).status;
        const std::lock_guard<std::mutex> lock(self->mutex);
        ++self->repostStatuses[status];
    }
    static void close(void *, void *, void *user)
    {
        auto *self = static_cast<EndlessPoster *>(user);
        static const std::string text = "from Close";
        self->closeStatus = self->plugin->post(textMessage(0x10, FLAG_MASK2, 0, text)).status;
    }
};

} // namespace

// The stop delivers what was queued when it began and nothing more: posts
// made afterwards (from inside the deliveries of the drain, from a plugin's
// thread, from Close after delivery ended) are refused with POST_STOPPING
// rather than delivered or taken and dropped, so a plugin that posts on
// cannot keep the stop going.
TEST(CoreLifecycle, StopDeliversWhatWasQueuedWhenItBeganAndRefusesLaterPosts)
{
    TestHome home;
    const std::string path = home.addFixture("p.so", "id 0x10\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
    Core core(home.exeFileName());
    core.Start();
    FixturePlugin plugin(path);
    EndlessPoster poster;
    poster.plugin = &plugin;
    plugin.setHook(ENTRY_WRITE, &EndlessPoster::write, &poster);
    plugin.setHook(ENTRY_CLOSE, &EndlessPoster::close, &poster);

    const std::string first = "first";
    ASSERT_EQ(postTo(core, textMessage(0x10, FLAG_MASK2, 0, first)).status, POST_OK);
    ASSERT_TRUE(waitUntil([&] { return poster.firstEntered.load(); }));
    const std::vector<std::string> queued = {"queued 1", "queued 2", "queued 3"};
    for (const std::string &text : queued)
        ASSERT_EQ(postTo(core, textMessage(0x10, FLAG_MASK2, 0, text)).status, POST_OK);

    std::thread stop([&] { core.Stop(); });
    // Probes taken before the stop began are delivered with the rest.
    const std::string probe = "probe";
    std::size_t probesTaken = 0;
    EXPECT_TRUE(waitUntil([&] {
        const int32_t status = postTo(core, textMessage(0x10, FLAG_MASK2, 0, probe)).status;
        probesTaken += status == POST_OK;
        return status == POST_STOPPING;
    })) << "posts are refused once the stop has begun";
    poster.mayGoOn = true;
    stop.join();

    for (const std::string &text : queued)
        EXPECT_EQ(callsCarrying(plugin, ENTRY_WRITE, text).size(), 1u) << text << " was queued before the stop";
    EXPECT_EQ(callsCarrying(plugin, ENTRY_WRITE, "probe").size(), probesTaken);
    // Every Write from the first one on ran during the stop: each repost is
    // refused and none is delivered.
    EXPECT_TRUE(callsCarrying(plugin, ENTRY_WRITE, "again").empty());
    const int writes = int(plugin.callsTo(ENTRY_WRITE).size());
    EXPECT_EQ(poster.repostStatuses, (std::map<int32_t, int>{{POST_STOPPING, writes}}));
    EXPECT_EQ(poster.closeStatus.load(), POST_STOPPING) << "a post from Close is refused, not taken and dropped";
    EXPECT_TRUE(callsCarrying(plugin, ENTRY_WRITE, "from Close").empty());
    EXPECT_EQ(core.bus().payloads().copiesMade(), core.bus().payloads().copiesFreed());
}

namespace {

// An allocation that holds its caller inside its post until let go (or for
// 10 s). Made afresh by each test that uses it: the state it shares with the
// allocation function starts clear, whatever ran before in the process.
class HeldAllocation {
public:
    explicit HeldAllocation(PayloadHeap &heap) : heap(heap)
    {
        entered = false;
        mayGoOn = false;
        heap.allocate = &allocate;
    }
    ~HeldAllocation()
    {
        letGo();
        heap.allocate = &std::malloc;
    }
    HeldAllocation(const HeldAllocation &) = delete;
    HeldAllocation &operator=(const HeldAllocation &) = delete;

    static bool reached() { return waitUntil([] { return entered.load(); }); }
    static void letGo() { mayGoOn = true; }

private:
    static void *allocate(std::size_t size)
    {
        entered = true;
        waitUntil([] { return mayGoOn.load(); }, 10000);
        return std::malloc(size);
    }

    static inline std::atomic<bool> entered{false}, mayGoOn{false};
    PayloadHeap &heap;
};

// Posts a message with a payload as a late plugin thread would; its status.
int32_t postLate()
{
    static const std::string text = "posted while the core goes";
    const Message message = textMessage(0x10, FLAG_MASK2, 0, text);
    PostResult result = makeResult();
    PostFunction(&message, &result);
    return result.status;
}

// Whether a post now finds no core (the status of a post with none).
bool noCoreToPostTo()
{
    const Message probe = makeMessage(0x10, FLAG_RELEASE, 0);
    PostResult result = makeResult();
    PostFunction(&probe, &result);
    return result.status == POST_NO_MEMORY;
}

} // namespace

// A late thread is inside its post when the core goes: the core is taken off
// the bus first, then waits for that post to leave, and only then frees what
// is queued and itself.
TEST(CoreLifecycle, TeardownWaitsForAPostAlreadyInsideAndFreesWhatItQueued)
{
    TestHome home;
    auto core = std::make_unique<Core>(home.exeFileName());
    const std::shared_ptr<PayloadHeap> heap = core->bus().sharedPayloads();
    HeldAllocation held(*heap);

    std::atomic<int32_t> lateStatus{-100};
    std::thread late([&] { lateStatus = postLate(); });
    ASSERT_TRUE(held.reached());

    std::thread teardown([&] { core.reset(); });
    // Once the core is off the bus a new post finds none.
    EXPECT_TRUE(waitUntil(noCoreToPostTo));
    held.letGo();
    late.join();
    teardown.join();
    EXPECT_EQ(lateStatus.load(), POST_OK) << "a post that was already inside goes through";
    EXPECT_EQ(heap->copiesMade(), 1u);
    EXPECT_EQ(heap->copiesFreed(), 1u) << "its copy was freed with the queue";
}

// A post still inside when the teardown's grace period (set here) has
// passed: the teardown says so and returns, and leaves the parts that post
// runs in alive for the rest of the process instead of freeing them under it.
TEST(CoreLifecycle, TeardownLeavesThePartsAliveToAPostStillInsideAfterTheGracePeriod)
{
    TestHome home;
    ServerOptions options;
    options.postsGracePeriod = std::chrono::milliseconds(50);
    auto core = std::make_unique<Core>(home.exeFileName(), options);
    const std::shared_ptr<PayloadHeap> heap = core->bus().sharedPayloads();
    HeldAllocation held(*heap);

    std::atomic<int32_t> lateStatus{-100};
    std::thread late([&] { lateStatus = postLate(); });
    ASSERT_TRUE(held.reached());
    {
        LogCapture log;
        const auto began = std::chrono::steady_clock::now();
        core.reset(); // returns once the grace period has passed, the post still inside
        const auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(log.contains(wxLOG_Warning, "core teardown: 1 posts still inside after 50 ms"));
        // The period set, not the default of 5 s (the post is held for 10).
        EXPECT_GE(waited, options.postsGracePeriod);
        EXPECT_LT(waited, ServerOptions().postsGracePeriod / 2) << "the grace period set was not used";
    }
    held.letGo();
    late.join();
    EXPECT_EQ(lateStatus.load(), POST_OK) << "the post went on in the parts left to it";
    EXPECT_EQ(heap->copiesMade(), 1u);
    EXPECT_EQ(heap->copiesFreed(), 0u) << "its copy stays queued in the parts left alive";
}

namespace {

// Posts once it is destroyed: as a thread's exit handler made before the
// thread's first post, it runs after the thread's own post word is gone.
struct PostAtThreadExit {
    std::atomic<int32_t> *status = nullptr;
    ~PostAtThreadExit()
    {
        if (status == nullptr)
            return;
        static const std::string text = "posted from an exit handler";
        const Message message = textMessage(0x10, FLAG_MASK2, 0, text);
        PostResult result = makeResult();
        PostFunction(&message, &result);
        *status = result.status;
    }
};

} // namespace

// A post from a thread's exit handler, after the word that counts the
// thread's posts has gone with the thread, is still waited for.
TEST(CoreLifecycle, TeardownWaitsForAPostFromAThreadExitHandler)
{
    TestHome home;
    auto core = std::make_unique<Core>(home.exeFileName());
    const std::shared_ptr<PayloadHeap> heap = core->bus().sharedPayloads();
    HeldAllocation held(*heap); // the exit handler's post is held inside
    std::atomic<int32_t> lateStatus{-100};
    std::thread late([&] {
        static thread_local PostAtThreadExit atExit;
        atExit.status = &lateStatus;
        const Message probe = makeMessage(0x10, FLAG_RELEASE, 0); // the thread's first post, no copy
        PostResult result = makeResult();
        PostFunction(&probe, &result);
    });
    ASSERT_TRUE(held.reached());

    std::thread teardown([&] { core.reset(); });
    EXPECT_TRUE(waitUntil(noCoreToPostTo));
    zelk::sleepMs(50); // the teardown would free the core now if it did not wait
    EXPECT_EQ(heap->copiesFreed(), 0u) << "the queue is not freed under the post";
    held.letGo();
    late.join();
    teardown.join();
    EXPECT_EQ(lateStatus.load(), POST_OK);
    EXPECT_EQ(heap->copiesMade(), 1u);
    EXPECT_EQ(heap->copiesFreed(), 1u) << "its copy was freed with the queue";
}

// The medium copies a delivery round releases are gathered for their
// posting threads and back with them once the round finds the queue empty:
// the poster's pool has every block back, for its next copies to reuse.
TEST(CoreDelivery, MediumCopiesReleasedInARoundAreBackWithTheirPosterAfterIt)
{
    TestHome home;
    Core core(home.exeFileName());
    constexpr int POSTS = 5;
    const std::string text(64 * 1024, 'm');
    std::atomic<bool> posted{false}, delivered{false};
    std::thread poster([&] {
        for (int i = 0; i < POSTS; ++i)
            EXPECT_EQ(postTo(core, textMessage(0x10, FLAG_MASK2, 0, text)).status, POST_OK);
        posted = true;
        while (!delivered)
            std::this_thread::yield();
        const medium_blocks::PoolFigures figures = medium_blocks::figuresOfThisThread();
        EXPECT_EQ(figures.ownedBlocks, std::size_t(POSTS));
        EXPECT_EQ(figures.keptBlocks, std::size_t(POSTS)) << "every block came back at the round's end";
    });
    while (!posted)
        std::this_thread::yield();
    core.deliverQueued();
    EXPECT_EQ(medium_blocks::blocksBatchedOnThisThread(), 0u);
    delivered = true;
    poster.join();
    EXPECT_TRUE(allCopiesFreed(core));
}

// A core reused from a clean start: the residue names what each post left
// behind, forgetting refuses while anything but request IDs and admissions is
// left, and after it a completed request and an admission are gone as on a
// fresh core (without it a reopened request would refuse every reply).
TEST(CoreReuse, ResidueShowsWhatIsLeftAndForgettingStartsAfresh)
{
    TestHome home;
    Core core(home.exeFileName());
    EXPECT_TRUE(core.residue().none());

    const std::string text = "left behind";
    Message opening = textMessage(0x10, FLAG_MASK0, TYPE_STREAM_CLASS | 4, text);
    opening.typeData[MESSAGE_STREAM_OPEN_INDEX] = 1;
    ASSERT_EQ(postTo(core, opening).status, POST_OK);
    ASSERT_EQ(postTo(core, makeMessage(0, FLAG_MASK1, TYPE_TEXT << 1, nullptr, 0, 7)).status, POST_OK);
    ASSERT_EQ(postTo(core, textMessage(0x20, FLAG_MASK1, TYPE_TEXT, text, 7)).status, POST_OK);

    BusResidue left = core.residue();
    EXPECT_TRUE(left.queued);
    EXPECT_EQ(left.copiesLive, 2u);
    EXPECT_EQ(left.admissionsOpen, 1u);
    EXPECT_EQ(left.requestsKnown, 1u);
    EXPECT_EQ(left.repliesInFlight, 1u);
    EXPECT_FALSE(core.forgetRequestsAndAdmissions()) << "a reply is in flight";
    EXPECT_EQ(core.residue().requestsKnown, 1u) << "a refused forget changes nothing";
    EXPECT_EQ(core.residue().admissionsOpen, 1u);

    core.deliverQueued(); // no plugins: both copies go, the reply's turn is given back
    ASSERT_EQ(postTo(core, makeMessage(0, FLAG_COMPLETE, 0, nullptr, 0, 7)).status, POST_OK);
    left = core.residue();
    EXPECT_FALSE(left.queued);
    EXPECT_EQ(left.copiesLive, 0u);
    EXPECT_EQ(left.repliesInFlight, 0u);
    EXPECT_FALSE(left.none()) << "request IDs and admissions stay until forgotten";

    ASSERT_TRUE(core.forgetRequestsAndAdmissions());
    EXPECT_TRUE(core.residue().none());
    Message following = textMessage(0x10, FLAG_MASK0, TYPE_STREAM_CLASS | 4, text);
    EXPECT_EQ(postTo(core, following).status, POST_NOT_ADMITTED);
    ASSERT_EQ(postTo(core, makeMessage(0, FLAG_MASK1, TYPE_TEXT << 1, nullptr, 0, 7)).status, POST_OK);
    EXPECT_EQ(postTo(core, textMessage(0x20, FLAG_MASK1, TYPE_TEXT, text, 7)).status, POST_OK)
        << "the reopened request takes a reply, as on a fresh core";
    core.deliverQueued();
}

namespace {

// Write holds the first call until let go, then spends sleepMs in each.
struct SlowReceiver {
    std::atomic<bool> firstEntered{false}, mayGoOn{false};
    int sleepMs = 0;
    static void write(void *, void *, void *user)
    {
        auto *self = static_cast<SlowReceiver *>(user);
        if (!self->firstEntered.exchange(true))
            waitUntil([self] { return self->mayGoOn.load(); }, 20000);
        zelk::sleepMs(self->sleepMs);
    }
};

// A core whose stop drops the queue after stopTimeout, reporting every
// second; messages queued behind a held first Write. The plugin takes only
// their type class (0x40), none of the core's notices.
struct TimedStop {
    TestHome home;
    std::string path = home.addFixture("p.so", "id 0x10\nacceptsWrite 1\nmask2 0x80000000\n");
    ServerOptions options;
    std::unique_ptr<Core> core;
    std::unique_ptr<FixturePlugin> plugin;
    SlowReceiver receiver;
    const std::string text = "queued";

    TimedStop(std::chrono::milliseconds stopTimeout, int sleepMs, int queued)
    {
        options.stopTimeout = stopTimeout;
        options.stopReportEvery = std::chrono::seconds(1);
        core = std::make_unique<Core>(home.exeFileName(), options);
        core->Start();
        plugin = std::make_unique<FixturePlugin>(path);
        receiver.sleepMs = sleepMs;
        plugin->setHook(ENTRY_WRITE, &SlowReceiver::write, &receiver);
        for (int i = 0; i < queued; ++i)
            EXPECT_EQ(postTo(*core, textMessage(0x10, FLAG_MASK2, 0x40000000, text)).status, POST_OK);
        EXPECT_TRUE(waitUntil([&] { return receiver.firstEntered.load(); }));
    }
    uint64_t delivered() const { return callsCarrying(*plugin, ENTRY_WRITE, text).size(); }
};

bool logMentions(const LogCapture &log, const std::string &text)
{
    return log.mentions(wxLOG_Warning, text);
}

} // namespace

// A stop timeout bounds a drain that makes progress: what is still queued
// when it runs out is dropped (freed, counted as drained), one warning says
// how many and after how long, and Close and Unload run as usual. While the
// queue moves the stop lines say how many messages are left and how many
// went, and name no call.
TEST(StopTimeout, DropsWhatIsStillQueuedOnceTheDrainHasTakenItsTime)
{
    LogCapture log;
    const int queued = 400;
    TimedStop run(std::chrono::milliseconds(2500), 10, queued); // about 4 s to deliver them all
    run.receiver.mayGoOn = true;
    run.core->Stop();

    const uint64_t delivered = run.delivered();
    const uint64_t dropped = run.core->bus().droppedCount();
    EXPECT_LT(delivered, uint64_t(queued));
    EXPECT_GE(delivered + dropped, uint64_t(queued)) << "the core's own notices count too";
    EXPECT_EQ(run.core->bus().statistics().totals()[BusCounter::drained], dropped);
    EXPECT_TRUE(logMentions(log, "stop timeout: " + std::to_string(dropped) +
                                     " queued messages dropped undelivered after waiting 2."));
    EXPECT_TRUE(logMentions(log, "stop waiting 1 s for the delivery thread, draining "));
    EXPECT_TRUE(logMentions(log, " delivered in the last 1 s)"));
    EXPECT_FALSE(logMentions(log, "inside Write")) << "no single call held up the stop";
    EXPECT_EQ(run.plugin->callsTo(ENTRY_CLOSE).size(), 1u);
    EXPECT_EQ(run.plugin->callsTo(ENTRY_UNLOAD).size(), 1u);
    EXPECT_EQ(run.core->bus().payloads().copiesMade(), run.core->bus().payloads().copiesFreed());
}

// A call in progress when the stop timeout runs out is never cut short: the
// stop waits for it alone, naming it in every report, then drops the rest.
TEST(StopTimeout, WaitsForTheCallInProgressAndNamesIt)
{
    LogCapture log;
    const int queued = 20;
    TimedStop run(std::chrono::milliseconds(500), 0, queued);
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        run.core->Stop();
        stopped = true;
    });
    EXPECT_TRUE(waitUntil([&] {
        return logMentions(log, "stop waiting 2 s for the delivery thread, inside Write of plugin p.so");
    }, 20000));
    EXPECT_TRUE(logMentions(log, "stop waiting 1 s for the delivery thread, inside Write of plugin p.so"));
    EXPECT_FALSE(stopped.load()) << "the stop went on while a Write was still inside";
    run.receiver.mayGoOn = true;
    stop.join();
    EXPECT_EQ(run.delivered(), 1u) << "only the held call's message";
    const uint64_t dropped = run.core->bus().droppedCount();
    EXPECT_GE(dropped, uint64_t(queued - 1));
    EXPECT_TRUE(logMentions(log, "stop timeout: " + std::to_string(dropped) + " queued messages dropped"));
    EXPECT_EQ(run.plugin->callsTo(ENTRY_CLOSE).size(), 1u);
    EXPECT_EQ(run.core->bus().payloads().copiesMade(), run.core->bus().payloads().copiesFreed());
}
