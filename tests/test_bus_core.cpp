// test_bus_core.cpp - the core's start and stop as the bus sees them.
#include <gtest/gtest.h>

#include <filesystem>

#include "bus_helpers.h"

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
    EXPECT_EQ(core.payloads().copiesMade(), core.payloads().copiesFreed());
}
