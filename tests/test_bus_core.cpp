// test_bus_core.cpp - the core's start and stop as the bus sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "bus_helpers.h"
#include "core/bus.h"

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

// An allocation that holds its caller inside its post until let go.
std::atomic<bool> allocationEntered{false}, allocationMayGoOn{false};

void *heldAllocate(std::size_t size)
{
    allocationEntered = true;
    waitUntil([] { return allocationMayGoOn.load(); }, 10000);
    return std::malloc(size);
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
    heap->allocate = &heldAllocate;

    const std::string text = "posted while the core goes";
    std::atomic<int32_t> lateStatus{-100};
    std::thread late([&] {
        const Message message = textMessage(0x10, FLAG_MASK2, 0, text);
        PostResult result = makeResult();
        PostFunction(&message, &result);
        lateStatus = result.status;
    });
    ASSERT_TRUE(waitUntil([] { return allocationEntered.load(); }));

    std::thread teardown([&] { core.reset(); });
    // Once the core is off the bus a new post finds none.
    EXPECT_TRUE(waitUntil([] {
        const Message probe = makeMessage(0x10, FLAG_RELEASE, 0);
        PostResult result = makeResult();
        PostFunction(&probe, &result);
        return result.status == POST_NO_MEMORY;
    }));
    allocationMayGoOn = true;
    late.join();
    teardown.join();
    EXPECT_EQ(lateStatus.load(), POST_OK) << "a post that was already inside goes through";
    EXPECT_EQ(heap->copiesMade(), 1u);
    EXPECT_EQ(heap->copiesFreed(), 1u) << "its copy was freed with the queue";
    heap->allocate = &std::malloc;
}
