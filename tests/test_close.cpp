// test_close.cpp - close order, Close before Unload, and calls still running at stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/core.h"
#include "core/bus.h"
#include "pluginhost/plugin_host.h"
#include "pluginhost/call_thread.h"
#include "support/test_support.h"

namespace {

// Pairs a fixture with the close key it was given, so the expected order can be rebuilt by sorting
// these pairs instead of trusting the table's own sort.
struct Loaded {
    uint32_t key;
    std::unique_ptr<FixturePlugin> plugin;
};

// Gives the entry time of a call that must have happened exactly once. No call or a repeated one
// yields -1, which fails comparisons that need a time above 0 or above an earlier call.
int64_t firstEntry(const FixturePlugin &plugin, int entry)
{
    auto calls = plugin.callsTo(entry);
    return calls.size() == 1 ? calls[0].enteredNs : -1;
}

} // namespace

// The keys are compared twice: in the table after the close pass, then through the times the
// plugins themselves recorded.
TEST(ClosePlugins, ClosesThenUnloadsInDescendingUnsignedKeyOrder)
{
    TestHome home;
    LogCapture log;
    // Keys as loaded; 0x00060000 is first in the table after loading but has
    // the smallest key.
    struct Plugin {
        const char *name;
        uint32_t id, key;
    } plugins[] = {{"k5.so", 0x11, 5},           {"k9.so", 0x12, 9},
                   {"k1.so", 0x13, 1},           {"kmax.so", 0x14, 0x7FFFFFFF},
                   {"khigh.so", 0x15, 0x80000000}, {"front.so", 0x00060000, 0}};
    std::vector<Loaded> loaded;
    for (const Plugin &p : plugins) {
        // mask5 is the close key, read back below as info.masks[5]. The plugin with key 9 answers
        // Open with -1 and must still take its normal place in both passes.
        const std::string config = "id " + std::to_string(p.id) + "\nmask5 " + std::to_string(p.key) +
                                   "\nopenResult " + (p.key == 9 ? "-1" : "0") + "\n";
        // The fixture keeps its own hold on the library, so the recorded calls can still be read
        // once the core has unloaded the plugin.
        loaded.push_back({p.key, std::make_unique<FixturePlugin>(home.addFixture(p.name, config), true)});
    }
    Core core(home.exeFileName());
    core.LoadPlugins();
    ASSERT_EQ(core.pluginHost().table().size(), std::size(plugins));
    EXPECT_EQ(core.pluginHost().table()[0].info.id, 0x00060000u);

    core.ClosePlugins();
    std::vector<uint32_t> keys;
    // The rows are still in the table after the close pass, now in close order, so the sort can be
    // read off directly.
    for (std::size_t i = 0; i < core.pluginHost().table().size(); ++i)
        keys.push_back(core.pluginHost().table()[i].info.masks[5]);
    // 0x80000000 must lead. Compared as a signed number it would be negative and land behind 0.
    EXPECT_EQ(keys, (std::vector<uint32_t>{0x80000000, 0x7FFFFFFF, 9, 5, 1, 0}));
    for (const Loaded &l : loaded)
        EXPECT_TRUE(l.plugin->callsTo(ENTRY_UNLOAD).empty()) << "no Unload during the close pass";

    core.UnloadPlugins();
    EXPECT_TRUE(core.pluginHost().table().empty());
    // After this sort the front is key 0x80000000, expected first in both passes, and the back is
    // key 0, expected last.
    std::sort(loaded.begin(), loaded.end(), [](const Loaded &x, const Loaded &y) { return x.key > y.key; });
    // Starting from 0 makes a -1 from firstEntry fail on the first plugin too, not just on later
    // ones.
    int64_t lastClose = 0, lastUnload = 0;
    for (const Loaded &l : loaded) {
        SCOPED_TRACE(l.key);
        const int64_t close = firstEntry(*l.plugin, ENTRY_CLOSE);
        const int64_t unload = firstEntry(*l.plugin, ENTRY_UNLOAD);
        EXPECT_GT(close, lastClose);
        EXPECT_GT(unload, lastUnload);
        lastClose = close;
        lastUnload = unload;
        const CloseRequest closeRequest{sizeof(CloseRequest), 1, 0};
        EXPECT_EQ(std::memcmp(l.plugin->callsTo(ENTRY_CLOSE)[0].request, &closeRequest, sizeof closeRequest), 0);
        const UnloadResponse unloadResponse{sizeof(UnloadResponse), 1, 0};
        EXPECT_EQ(std::memcmp(l.plugin->callsTo(ENTRY_UNLOAD)[0].response, &unloadResponse, sizeof unloadResponse), 0);
        EXPECT_TRUE(l.plugin->callsTo(ENTRY_SEEK).empty());
    }
    // lastClose now belongs to key 0, the final Close, and front() is the first plugin unloaded.
    // With both passes already shown to be in order, this one comparison proves that they do not
    // overlap.
    EXPECT_LT(lastClose, firstEntry(*loaded.front().plugin, ENTRY_UNLOAD)) << "every Close before the first Unload";
    EXPECT_TRUE(log.problems().empty());
}

// Works on the table alone, with no libraries behind the rows.
TEST(ClosePlugins, ManyEqualKeysSortSafelyAndRowsKeepTheirAddresses)
{
    PluginTable table;
    // A fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::set<const PluginEntry *> addresses;
    for (int i = 0; i < 200; ++i) {
        auto row = std::make_unique<PluginEntry>();
        // 200 rows share just five possible keys, 0 to 3 and 0x80000000, so ties are plentiful. A
        // sort comparison that puts equal keys before each other would break the rules of a
        // standard sort here.
        row->info.masks[5] = random() % 3 == 0 ? 0x80000000u : uint32_t(random() % 4);
        // The address has to be noted before the row is moved into the table, because the local
        // pointer is null afterwards.
        addresses.insert(row.get());
        table.place(std::move(row), i % 5 == 0);
    }
    table.sortIntoCloseOrder();
    std::set<const PluginEntry *> after;
    for (std::size_t i = 0; i < table.size(); ++i) {
        after.insert(&table[i]);
        if (i > 0) {
            EXPECT_GE(table[i - 1].info.masks[5], table[i].info.masks[5]) << i;
        }
    }
    // Sorting may reorder the rows but not move or copy them. Code that holds a reference to a row
    // across ClosePlugins, as the slow Read test below does, depends on this.
    EXPECT_EQ(after, addresses);
}

// Neither LoadPlugins nor Start is called, so both passes have to cope with a table that never
// held a row.
TEST(ClosePlugins, EmptyTableCallsNothing)
{
    TestHome home;
    Core core(home.exeFileName());
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_TRUE(core.pluginHost().table().empty());
}

TEST(UnloadPlugins, WaitsForARunningReadBeforeReleasingTheLibrary)
{
    TestHome home;
    LogCapture log;
    // 700 ms keeps the Read running through the close pass and into the unload pass, yet it must
    // end within the default grace period, since the test expects no logged problems.
    const std::string path = home.addFixture("slow.so", "id 0x1\nacceptsRead 1\nreadSleepMs 700\n");
    FixturePlugin plugin(path, true);
    Core core(home.exeFileName());
    core.LoadPlugins();
    // This reference stays usable after ClosePlugins, which keeps the rows, but not after
    // UnloadPlugins, which removes them.
    PluginEntry &row = core.pluginHost().table()[0];
    StartReadThread(row);
    // The Read must be inside the plugin before closing starts, otherwise the order checked below
    // would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return plugin.callsTo(ENTRY_READ).size() == 1; }));

    core.ClosePlugins();
    EXPECT_EQ(row.readCallThread, nullptr);
    core.UnloadPlugins();
    // A returnedNs of 0 means that the call is still inside. The expected order is Close entered,
    // Read returned, Unload entered.
    const FixtureCall read = plugin.callsTo(ENTRY_READ)[0];
    ASSERT_NE(read.returnedNs, 0) << "the Read had returned when its library went";
    EXPECT_LE(read.returnedNs, firstEntry(plugin, ENTRY_UNLOAD));
    EXPECT_LE(firstEntry(plugin, ENTRY_CLOSE), read.returnedNs) << "Close does not wait for calls";
    EXPECT_TRUE(log.problems().empty());
}

namespace {

// A Read that waits until let go, then posts a message with a payload, as a
// plugin's call that outlived the core would.
struct LatePost {
    // A plain pointer, set before mayPost becomes true and read by the hook after it has seen
    // that. The atomic flag is what makes this hand-over between threads sound.
    FixturePlugin *plugin = nullptr;
    std::atomic<bool> mayPost{false};
    std::atomic<int> posted{0};
    // -100 marks that no post has been answered yet.
    std::atomic<int32_t> status{-100};

    static void hook(void *, void *, void *user)
    {
        auto *self = static_cast<LatePost *>(user);
        waitUntil([self] { return self->mayPost.load(); }, 60000);
        const std::string text = "posted after the core";
        self->status = self->plugin->post(makeMessage(0x1, FLAG_MASK2, 0, text.data(), uint32_t(text.size()))).status;
        ++self->posted;
    }
};

} // namespace

TEST(UnloadPlugins, CallThatNeverReturnsLeavesTheLibraryLoaded)
{
    TestHome home;
    LogCapture log;
    // Key 9 puts the stuck plugin ahead of the other one, so the test also shows that giving up on
    // it does not stop the next plugin from being released.
    const std::string stuck = home.addFixture("stuck.so", "id 0x1\nacceptsRead 1\nmask5 9\n");
    const std::string other = home.addFixture("other.so", "id 0x2\nmask5 1\n");
    auto preloaded = std::make_unique<FixturePlugin>(stuck, true);
    // Declared outside the core's block because the stuck threads go on using it after the core is
    // destroyed.
    LatePost late;
    preloaded->setHook(ENTRY_READ, &LatePost::hook, &late);
    std::shared_ptr<PayloadHeap> heap;
    {
        ServerOptions options;
        options.callGracePeriod = std::chrono::milliseconds(300);
        Core core(home.exeFileName(), options);
        // The shared pointer keeps the payload heap alive beyond the core, both for the late frees
        // and for the counts read at the end.
        heap = core.bus().sharedPayloads();
        core.Start();
        PluginEntry *row = nullptr;
        for (std::size_t i = 0; i < core.pluginHost().table().size(); ++i)
            if (core.pluginHost().table()[i].info.id == 1)
                row = &core.pluginHost().table()[i];
        ASSERT_NE(row, nullptr);
        unsigned char payload[32] = {};
        StartRequestReadThread(*row, makeMessage(0, FLAG_MASK0, 0x00800001, payload, sizeof payload, 5));
        ASSERT_TRUE(waitUntil([&] { return row->runningCallCount() > 0; }));
        core.Stop();
        EXPECT_TRUE(core.pluginHost().table().empty());
    }
    EXPECT_TRUE(log.contains(wxLOG_Warning,
                             "plugin stuck.so still inside a call after its unload, library left loaded"));
    preloaded.reset(); // only the core's own handle could keep it mapped now
    // Without the second argument the fixture attaches only to a library that is already mapped,
    // so attached() tells whether the core let go of it.
    FixturePlugin plugin(stuck);
    ASSERT_TRUE(plugin.attached()) << "still mapped under its running thread";
    late.plugin = &plugin;
    EXPECT_EQ(plugin.callsTo(ENTRY_UNLOAD).size(), 1u) << "Unload is still called";
    EXPECT_FALSE(FixturePlugin(other).attached()) << "the others are released";

    // Let the stuck calls (the start-up Read and the request) post and return
    // after the core is gone: their posts find no core and touch nothing,
    // and their payload copies go back to the heap that made them.
    const std::size_t reads = plugin.callsTo(ENTRY_READ).size();
    late.mayPost = true;
    EXPECT_TRUE(waitUntil([&] {
        for (const FixtureCall &call : plugin.callsTo(ENTRY_READ))
            if (call.returnedNs == 0)
                return false;
        return true;
    }));
    EXPECT_EQ(late.posted.load(), int(reads));
    EXPECT_EQ(late.status.load(), POST_NO_MEMORY) << "no core to post to";
    // Polled because the Read's return is recorded before its call thread has necessarily given
    // the payload copy back.
    EXPECT_TRUE(waitUntil([&] { return heap->copiesFreed() == heap->copiesMade(); }));
}

// A call that outlasts its row's unload still gives its payload copy back to
// the heap that made it, so copies made and copies freed agree at the end.
TEST(UnloadPlugins, CopyOfACallThatOutlivesItsRowGoesBackToItsHeap)
{
    TestHome home;
    LogCapture log;
    const std::string stuck = home.addFixture("stuck.so", "id 0x1\nacceptsRead 1\nreadBlock 1\n");
    FixturePlugin plugin(stuck, true);
    ServerOptions options;
    options.callGracePeriod = std::chrono::milliseconds(100);
    // Unlike in the test above, the core stays alive to the end, so its heap counts can be read
    // through the bus after the row is gone.
    Core core(home.exeFileName(), options);
    core.LoadPlugins();
    unsigned char payload[32] = {};
    StartRequestReadThread(core.pluginHost().table()[0], makeMessage(0, FLAG_MASK0, 0x00800001, payload, sizeof payload, 5));
    ASSERT_TRUE(waitUntil([&] { return plugin.callsTo(ENTRY_READ).size() == 1; }));
    core.ClosePlugins();
    core.UnloadPlugins();
    ASSERT_TRUE(log.contains(wxLOG_Warning, "plugin stuck.so still inside a call after its unload, library left loaded"));
    // One request with a 32-byte payload was started, hence one copy. It is still in use by the
    // blocked Read.
    EXPECT_EQ(core.bus().payloads().copiesMade(), 1u);

    plugin.releaseReads();
    ASSERT_TRUE(waitUntil([&] { return plugin.callsTo(ENTRY_READ)[0].returnedNs != 0; }));
    EXPECT_TRUE(waitUntil([&] { return core.bus().payloads().copiesFreed() == 1u; }))
        << "freed " << core.bus().payloads().copiesFreed() << " of " << core.bus().payloads().copiesMade();
}

namespace {

// A plugin that posts requests from its IOCTL call thread until told to stop.
struct RequestPoster {
    FixturePlugin *plugin = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> posted{0};
};

void postRequestsUntilStopped(void *, void *, void *user)
{
    auto *poster = static_cast<RequestPoster *>(user);
    unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The count bounds the loop: with 1 ms of sleep per round it ends by itself after 20 seconds
    // or somewhat more if stop is never set.
    for (int i = 0; i < 20000 && !poster->stop.load(); ++i) {
        // fetch_add returns the old value, so the ids run 1, 2, 3 and each request gets its own,
        // none of them 0.
        const uint32_t id = poster->posted.fetch_add(1) + 1;
        poster->plugin->post(makeMessage(0, FLAG_MASK0, 0x00000001, payload, sizeof payload, id));
        zelk::sleepMs(1);
    }
}

void stopPoster(void *, void *, void *user)
{
    static_cast<RequestPoster *>(user)->stop = true;
}

} // namespace

TEST(UnloadPlugins, RequestsPostedWhileTheTableGrowsAndShrinksNeverReachAnUnloadedPlugin)
{
    TestHome home;
    LogCapture log;
    RequestPoster poster;
    // Key 0 puts the poster behind all the readers. Its posting has been told to stop by the time
    // its own unload comes.
    FixturePlugin posting(home.addFixture("poster.so", "id 0x99\nstartIoctlThread 1\nmask5 0\n"), true);
    poster.plugin = &posting;
    // The hook must be in place before LoadPlugins, as the plugin's IOCTL thread starts during
    // loading and posts while rows are still being added.
    posting.setHook(ENTRY_IOCTL, &postRequestsUntilStopped, &poster);
    std::vector<std::unique_ptr<FixturePlugin>> readers;
    // Counting down from 4 stores the readers in close order, so front() is unloaded first and
    // back() last among them.
    for (int key = 4; key >= 1; --key) {
        const std::string name = "reader" + std::to_string(key) + ".so";
        const std::string config = "id " + std::to_string(key) + "\nacceptsRead 1\nmask0 0xFFFFFFFF\nmask5 " +
                                   std::to_string(key) + "\n";
        readers.push_back(std::make_unique<FixturePlugin>(home.addFixture(name, config), true));
    }
    // The last reader to be unloaded ends the posting, so requests keep coming
    // while every other row is closed and unloaded.
    readers.back()->setHook(ENTRY_UNLOAD, &stopPoster, &poster);

    Core core(home.exeFileName());
    core.LoadPlugins();
    ASSERT_EQ(core.pluginHost().table().size(), 5u);
    // More than 20 posts show that requests are really flowing before the first row is closed.
    ASSERT_TRUE(waitUntil([&] { return poster.posted.load() > 20; }));
    core.ClosePlugins();
    core.UnloadPlugins();

    for (const auto &reader : readers) {
        const int64_t unloaded = firstEntry(*reader, ENTRY_UNLOAD);
        ASSERT_GT(unloaded, 0);
        for (const FixtureCall &read : reader->callsTo(ENTRY_READ)) {
            ASSERT_NE(read.returnedNs, 0);
            ASSERT_LE(read.returnedNs, unloaded) << "a Read ran into a plugin being unloaded";
        }
    }
    // Guards against an empty pass: with no Reads recorded, the loop above would have had nothing
    // to compare.
    EXPECT_FALSE(readers.front()->callsTo(ENTRY_READ).empty());
    EXPECT_TRUE(log.problems().empty());
}

namespace {

// An Unload hook that lets the plugin's own blocked Reads return.
void releaseOwnReads(void *, void *, void *user)
{
    static_cast<FixturePlugin *>(user)->releaseReads();
}

} // namespace

TEST(UnloadPlugins, OneGracePeriodForThePassWhenReadsReturnOnlyAtTheirOwnUnload)
{
    // Each plugin's start-up Read returns only once that plugin is unloaded.
    // The pass waits for them up to one deadline in all: from the first
    // Unload on, the others follow at once instead of a grace period apart.
    constexpr int PLUGINS = 4;
    const auto grace = std::chrono::milliseconds(1500);
    TestHome home;
    LogCapture log;
    std::vector<std::unique_ptr<FixturePlugin>> plugins;
    for (int key = PLUGINS; key >= 1; --key) {
        const std::string config = "id " + std::to_string(key) +
                                   "\nacceptsRead 1\nreadBlock 1\nmask5 " + std::to_string(key) + "\n";
        plugins.push_back(std::make_unique<FixturePlugin>(
            home.addFixture("waiter" + std::to_string(key) + ".so", config), true));
        // The hook gets the fixture's own address, which stays the same when the vector grows
        // because the vector holds pointers.
        plugins.back()->setHook(ENTRY_UNLOAD, &releaseOwnReads, plugins.back().get());
    }
    ServerOptions options;
    options.callGracePeriod = grace;
    Core core(home.exeFileName(), options);
    core.LoadPlugins();
    for (std::size_t i = 0; i < core.pluginHost().table().size(); ++i)
        StartReadThread(core.pluginHost().table()[i]);
    for (const auto &plugin : plugins)
        ASSERT_TRUE(waitUntil([&] { return plugin->callsTo(ENTRY_READ).size() == 1; }));

    core.ClosePlugins();
    core.UnloadPlugins();

    // Unload in close order (largest key first), each after the previous.
    std::vector<int64_t> unloads;
    // The fixtures were added with the largest key first, so index order here is the expected
    // unload order.
    for (const auto &plugin : plugins)
        unloads.push_back(firstEntry(*plugin, ENTRY_UNLOAD));
    for (int i = 0; i < PLUGINS; ++i) {
        ASSERT_GT(unloads[i], 0) << i;
        if (i > 0) {
            EXPECT_LT(unloads[i - 1], unloads[i]) << "Unload order kept";
        }
        const FixtureCall read = plugins[i]->callsTo(ENTRY_READ)[0];
        ASSERT_NE(read.returnedNs, 0);
        // Shows that the Read was still blocked when Unload began, so the pass really had to run
        // into its deadline.
        EXPECT_GE(read.returnedNs, unloads[i]) << "the Read returned at its own Unload";
    }
    // Per-plugin waits would put a whole grace period between Unloads.
    const auto span = std::chrono::nanoseconds(unloads.back() - unloads.front());
    // With a wait for each plugin the first and last Unload would lie about 3 x 1500 = 4500 ms
    // apart. With one shared deadline the gap stays below 1500 ms.
    EXPECT_LT(span, grace) << "later Unloads waited a grace period each";
    // A Read that outlasts the deadline but returns during its own Unload must not lead to the
    // "left loaded" warning.
    EXPECT_TRUE(log.problems().empty()) << "every library was released";
}
