// test_call_boundary.cpp - what crosses the boundary of a plugin call besides
// its return: an exception thrown out of an entry point (stopped there, the
// call taken as failed) and the end of the calling thread inside the plugin
// (let through, and the thread still gives back what it held).
#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <vector>

#include "bus_helpers.h"
#include "core/bus.h"
#include "pluginhost/plugin_host.h"

namespace {

// The throwIn bits of every entry point but Load (Seek is never called).
constexpr unsigned ALL_BUT_LOAD = (1u << ENTRY_UNLOAD) | (1u << ENTRY_OPEN) | (1u << ENTRY_CLOSE) |
                                  (1u << ENTRY_READ) | (1u << ENTRY_WRITE) | (1u << ENTRY_IOCTL);
constexpr uint32_t THROWER_ID = 0x00060000; // first in the table, so the others come after it
constexpr uint32_t REQUEST = 5;

std::string throwingConfig(uint32_t id, unsigned throwIn, int what)
{
    return "id " + std::to_string(id) + "\nthrowIn " + std::to_string(throwIn) + "\nthrowWhat " +
           std::to_string(what) + "\n";
}

std::vector<std::string> texts(const std::vector<FixtureCall> &calls)
{
    std::vector<std::string> found;
    for (const FixtureCall &call : calls)
        found.push_back(payloadText(call));
    return found;
}

} // namespace

// Every entry point of one plugin throws (std::bad_alloc, then an object that
// is no std::exception), and another plugin's Load throws. Each throw is
// stopped at its call, on the starting, delivering, call and stopping
// threads alike, with one error line naming the plugin, its ID and the entry
// point; the call counts as failed: the Load as refused, the Open as -1 in
// the modules report, the Write as keeping nothing (although it had set
// retain). Delivery goes on, to the thrower too, and every copy is freed.
TEST(CallBoundary, ExceptionsOutOfEveryEntryPointFailTheCallAndDeliveryGoesOn)
{
    struct Kind {
        int what;
        const char *logged;
    } kinds[] = {
        {0, "ended by an exception: std::bad_alloc"},
        {1, "ended by an exception that is not a std::exception"},
        // Another runtime's: once taken for a thread's end and let through.
        {2, "ended by an exception that is not a std::exception"},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.logged);
        TestHome home;
        LogCapture log;
        FixturePlugin thrower(home.addFixture("thrower.so", throwingConfig(THROWER_ID, ALL_BUT_LOAD, kind.what) +
                                                                "startIoctlThread 1\nacceptsRead 1\n"
                                                                "acceptsWrite 1\nmask2 0xFFFFFFFF\nretain 1\n"),
                              true);
        home.addFixture("loadthrower.so", throwingConfig(0x63, 1u << ENTRY_LOAD, kind.what));
        FixturePlugin observer(home.addFixture("observer.so", "id 0x62\nacceptsWrite 1\nmask2 0xFFFFFFFF\n"
                                                              "logPayloads 1\n"),
                               true);
        auto thrown = [&](const char *entry) {
            return log.contains(wxLOG_Error, "plugin thrower.so ID 0x00060000: " + std::string(entry) + " " +
                                                 kind.logged);
        };
        {
            RunningCore run(home);
            ASSERT_EQ(run.core.pluginHost().table().size(), 2u) << "the plugin whose Load threw is refused";
            EXPECT_TRUE(log.contains(wxLOG_Error, "plugin loadthrower.so ID 0x00000063: Load " +
                                                      std::string(kind.logged)));
            EXPECT_TRUE(log.contains(wxLOG_Error, "plugin loadthrower.so load returned -1 error 0"));
            EXPECT_EQ(run.core.pluginHost().table()[0].OpenCode, -1);
            // The operation-1 IOCTL and the start-up Read throw on call threads.
            EXPECT_TRUE(waitUntil([&] { return thrown("IOCTL") && thrown("Read"); }));

            const std::vector<std::string> posted = {"one", "two", "three"};
            for (const std::string &text : posted)
                ASSERT_EQ(postTo(run.core, textMessage(0x99, FLAG_MASK2, 0x00000001, text)).status, POST_OK);
            ASSERT_TRUE(waitUntil([&] { return observer.callsTo(ENTRY_WRITE).size() == posted.size(); }));
            EXPECT_EQ(texts(observer.callsTo(ENTRY_WRITE)), posted);
            EXPECT_EQ(texts(thrower.callsTo(ENTRY_WRITE)), posted) << "the thrower gets every message";
            EXPECT_TRUE(thrown("Write"));

            // A request's Read throws on its call thread; its copy is freed.
            const std::string asked = "question";
            ASSERT_EQ(postTo(run.core, textMessage(0, FLAG_MASK2, 0x00000001, asked, REQUEST)).status, POST_OK);
            EXPECT_TRUE(waitUntil([&] { return callsCarrying(thrower, ENTRY_READ, asked).size() == 1; }));
            EXPECT_EQ(postTo(run.core, makeMessage(0, FLAG_COMPLETE, 0, nullptr, 0, REQUEST)).status, POST_OK);
            EXPECT_TRUE(waitUntil([&] { return run.core.pluginHost().table()[0].runningCallCount() == 0; }));
            EXPECT_TRUE(allCopiesFreed(run.core)) << "a Write that threw keeps nothing";
        }
        EXPECT_TRUE(thrown("Open"));
        EXPECT_TRUE(thrown("Close"));
        EXPECT_TRUE(thrown("Unload"));
        EXPECT_EQ(observer.callsTo(ENTRY_CLOSE).size(), 1u);
        EXPECT_EQ(observer.callsTo(ENTRY_UNLOAD).size(), 1u);
        EXPECT_NE(readFile(home.pluginsDir() + "/observer.so.log")
                      .find("<Plugin Filename=\"thrower.so\" Opened=\"1\" OpenCode=\"-1\" "),
                  std::string::npos)
            << "the modules report";
        for (const auto &[level, text] : log.problems()) {
            EXPECT_EQ(text.find("core thread"), std::string::npos) << text;
            EXPECT_EQ(text.find("observer.so"), std::string::npos) << text;
        }
    }
}

namespace {

void endThisThread(void *, void *, void *)
{
    pthread_exit(nullptr);
}

} // namespace

// A plugin that ends its call thread inside Read (pthread_exit; a cancelled
// thread unwinds the same way): the unwind passes the call's boundary, and
// the thread still frees its payload copy and counts its call as over, so
// the plugin's Unload does not wait for it.
TEST(CallBoundary, ACallThreadEndedInsideReadIsUnwoundAndGivesBackItsCopy)
{
    TestHome home;
    LogCapture log;
    FixturePlugin reader(home.addFixture("reader.so", "id 0x71\nacceptsRead 1\nmask2 0xFFFFFFFF\n"), true);
    reader.setHook(ENTRY_READ, endThisThread, nullptr);
    ServerOptions options;
    options.callGracePeriod = std::chrono::milliseconds(0);
    Core core(home.exeFileName(), options);
    core.LoadPlugins();
    const std::string asked = "question";
    ASSERT_EQ(postTo(core, textMessage(0, FLAG_MASK2, 0x00000001, asked, REQUEST)).status, POST_OK);
    EXPECT_TRUE(waitUntil([&] { return core.pluginHost().table()[0].runningCallCount() == 0; }));
    EXPECT_EQ(callsCarrying(reader, ENTRY_READ, asked).size(), 1u);
    EXPECT_EQ(core.bus().payloads().copiesFreed(), core.bus().payloads().copiesMade());
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_TRUE(log.problems().empty()) << log.problems().front().second;
}
