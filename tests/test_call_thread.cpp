// test_call_thread.cpp - what a plugin sees on call threads, and their copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/core.h"
#include "core/bus.h"
#include "pluginhost/plugin_host.h"
#include "pluginhost/call_thread.h"
#include "support/test_support.h"

namespace {

// Waits until the plugin's calls to entry have all returned, count of them.
bool callsReturned(const FixturePlugin &plugin, int entry, std::size_t count)
{
    // count is a minimum, but every recorded call must have returned. A call still inside the
    // plugin is on record with returnedNs 0, so counting alone could let a test read its blocks
    // too early.
    return waitUntil([&] {
        auto calls = plugin.callsTo(entry);
        if (calls.size() < count)
            return false;
        for (const FixtureCall &call : calls)
            if (call.returnedNs == 0)
                return false;
        return true;
    });
}

bool idle(PluginEntry &row)
{
    // A returned call is not yet a finished thread: the thread still has to free its payload copy.
    // Tests wait for this before they compare the copy counters.
    return waitUntil([&] { return row.runningCallCount() == 0; });
}

// Takes the place of the payload heap's allocate and behaves like malloc with no memory left.
void *failingAllocate(std::size_t) { return nullptr; }

// Keeps the thread stacks that the C library caches from threads that have
// ended (at most 40 MiB of them) in use by threads of its own, parked until
// it goes: a thread made meanwhile needs a new stack mapped, as in a
// process that has run no thread before.
class StackCacheTaken {
public:
    StackCacheTaken()
    {
        pthread_attr_t defaults;
        std::size_t stack = 0;
        if (pthread_getattr_default_np(&defaults) == 0) {
            pthread_attr_getstacksize(&defaults, &stack);
            pthread_attr_destroy(&defaults);
        }
        const std::size_t cached = (40u << 20) / std::max<std::size_t>(stack, 1u << 16) + 1;
        for (std::size_t i = 0; i < cached; ++i)
            parked.emplace_back([this] {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [this] { return done; });
            });
    }
    ~StackCacheTaken()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        released.notify_all();
        for (std::thread &thread : parked)
            thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::vector<std::thread> parked;
};

// Two loaded fixture copies that take Read calls.
struct TwoReaders : ::testing::Test {
    // The order of these members matters: the fixtures must exist before the plugins are opened
    // and the core made, and destruction runs backwards, so the core goes first and the directory
    // last.
    TestHome home;
    std::string pathA = home.addFixture("a.so", "id 0x1\nacceptsRead 1\n");
    std::string pathB = home.addFixture("b.so", "id 0x2\nacceptsRead 1\n");
    FixturePlugin a{pathA, true};
    FixturePlugin b{pathB, true};
    Core core{home.exeFileName()};

    void SetUp() override
    {
        // Only LoadPlugins runs, not Start. No Read is launched by it although both fixtures
        // accept Read, so the tests start every Read themselves and can count them exactly.
        core.LoadPlugins();
        ASSERT_EQ(core.pluginHost().table().size(), 2u);
    }
    void TearDown() override
    {
        // The same order as in the tests that have no fixture class: every plugin is closed before
        // any is unloaded.
        core.ClosePlugins();
        core.UnloadPlugins();
    }
    PluginEntry &row(std::size_t i) { return core.pluginHost().table()[i]; }
    // Finds the fixture behind a row by its ID, so a test that goes through here need not know
    // which plugin came first in the table.
    FixturePlugin &plugin(std::size_t i) { return row(i).info.id == 1 ? a : b; }
};

ReadRequest readRequestOf(const FixtureCall &call)
{
    ReadRequest request;
    // The record holds raw bytes, so they are copied into a real ReadRequest instead of being
    // cast. Its payload pointer may only be compared, as the copy behind it is freed after the
    // call; the contents are in payloadBytes.
    std::memcpy(&request, call.request, sizeof request);
    return request;
}

} // namespace

// The thread is launched by LoadPlugins itself because the fixture asks for it with
// startIoctlThread.
TEST(CallThread, IoctlAtLoadRunsOnItsOwnThreadWithTheDocumentedBlocks)
{
    TestHome home;
    LogCapture log;
    FixturePlugin plugin(home.addFixture("a.so", "id 0x1\nstartIoctlThread 1\n"), true);
    home.addFixture("b.so", "id 0x2\nloadError 9\n"); // a failing neighbour changes nothing
    Core core(home.exeFileName());
    core.LoadPlugins();
    ASSERT_EQ(core.pluginHost().table().size(), 1u);
    EXPECT_NE(core.pluginHost().table()[0].ioctlCallThread, nullptr);
    ASSERT_TRUE(callsReturned(plugin, ENTRY_IOCTL, 1));

    const auto calls = plugin.calls();
    // Exactly the Load and then the IOCTL: the core was never started, so there is no Open.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].entry, ENTRY_LOAD);
    EXPECT_EQ(calls[1].entry, ENTRY_IOCTL);
    EXPECT_NE(calls[1].thread, calls[0].thread) << "not on the loading thread";
    IoctlRequest request;
    std::memcpy(&request, calls[1].request, sizeof request);
    // Operation 1 carries no payload, so its size is 0 and its pointer null. The whole block is
    // compared at once, which also catches a field that was left unset.
    const IoctlRequest expectedRequest{sizeof(IoctlRequest), 1, 1, 8, 1, 0, nullptr};
    EXPECT_EQ(std::memcmp(&request, &expectedRequest, sizeof request), 0);
    const IoctlResponse expectedResponse{sizeof(IoctlResponse), 1, 1, 0, 0, 8, 1};
    EXPECT_EQ(std::memcmp(calls[1].response, &expectedResponse, sizeof expectedResponse), 0);
    // Lets the call thread finish before the plugin is closed and unloaded.
    EXPECT_TRUE(idle(core.pluginHost().table()[0]));
    core.ClosePlugins();
    core.UnloadPlugins();
}

TEST_F(TwoReaders, StartupReadCarriesNoPayloadAndIsRecorded)
{
    // Launches the start-up Read by hand. The row has its thread on record as soon as this
    // returns, while the call itself has to be waited for.
    StartReadThread(row(0));
    EXPECT_NE(row(0).readCallThread, nullptr);
    ASSERT_TRUE(callsReturned(plugin(0), ENTRY_READ, 1));
    const FixtureCall call = plugin(0).callsTo(ENTRY_READ)[0];
    const ReadRequest request = readRequestOf(call);
    EXPECT_EQ(request.size, sizeof(ReadRequest));
    EXPECT_EQ(request.version, 1u);
    EXPECT_EQ(request.reserved, 0u);
    EXPECT_EQ(request.onCallThread, 1);
    EXPECT_EQ(request.payloadSize, 0u);
    EXPECT_EQ(request.payload, nullptr);
    // Request ID 0 together with no payload tells a start-up Read from one made for a request.
    EXPECT_EQ(request.requestId, 0u);
    const ReadResponse expected{sizeof(ReadResponse), 1, {0, 0, 0}};
    EXPECT_EQ(std::memcmp(call.response, &expected, sizeof expected), 0);
    EXPECT_NE(call.thread, uint64_t(pthread_self()));
}

// Each case sends one request to both plugins. The copy is made before the launch returns, which
// is why the poster's buffer can be wiped and freed before either Read is looked at.
TEST_F(TwoReaders, RequestPayloadIsCopiedPerThreadAndFreedAfterTheCall)
{
    struct Case {
        const char *what;
        bool pointer;
        uint32_t size;
        bool copied;
        uint32_t seenSize; // what Read is given
    } cases[] = {
        {"100-byte payload", true, 100, true, 100},
        // A size without a payload is never handed on: Read gets (NULL, 0).
        {"no payload, size given", false, 100, false, 0},
        {"pointer with size 0", true, 0, true, 0},
    };
    uint32_t requestId = 40;
    // Each case has its own request ID, 41 to 43, which also shifts the byte pattern: in the first
    // case byte 0 is 41 and byte 99 is 140. A Read that saw an earlier case's data would fail.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++requestId;
        auto buffer = std::make_unique<unsigned char[]>(128);
        for (int i = 0; i < 128; ++i)
            buffer[i] = static_cast<unsigned char>(i + requestId);
        const Message message =
            makeMessage(0, FLAG_MASK4, 0x00800001, c.pointer ? buffer.get() : nullptr, c.size, requestId);
        const auto madeBefore = core.bus().payloads().copiesMade();
        // Taken from a alone but used for b too, since both plugins get one Read in each case.
        const auto readsBefore = a.callsTo(ENTRY_READ).size();
        StartRequestReadThread(row(0), message);
        StartRequestReadThread(row(1), message);
        // The poster may reuse its buffer as soon as the launch returned.
        std::memset(buffer.get(), 0xEE, 128);
        buffer.reset();

        ASSERT_TRUE(callsReturned(a, ENTRY_READ, readsBefore + 1));
        ASSERT_TRUE(callsReturned(b, ENTRY_READ, readsBefore + 1));
        // The counters below are final only when both threads are done, not when both Reads have
        // returned.
        ASSERT_TRUE(idle(row(0)) && idle(row(1)));
        const FixtureCall seenA = a.callsTo(ENTRY_READ).back();
        const FixtureCall seenB = b.callsTo(ENTRY_READ).back();
        for (const FixtureCall *seen : {&seenA, &seenB}) {
            const ReadRequest request = readRequestOf(*seen);
            EXPECT_EQ(request.requestId, requestId);
            EXPECT_EQ(request.payloadSize, c.seenSize);
            EXPECT_EQ(request.onCallThread, 1);
            // With a pointer and size 0 the Read gets a pointer that is not null and a size of 0,
            // so a plugin has to go by the size.
            EXPECT_EQ(request.payload != nullptr, c.copied);
            for (uint32_t i = 0; i < c.size && c.copied; ++i)
                ASSERT_EQ(seen->payloadBytes[i], static_cast<unsigned char>(i + requestId)) << i;
        }
        if (c.copied) {
            EXPECT_NE(seenA.payload, seenB.payload) << "each thread has its own copy";
        }
        // Two copies, one for each thread, even when the size is 0; without a pointer none is
        // made.
        EXPECT_EQ(core.bus().payloads().copiesMade() - madeBefore, c.copied ? 2u : 0u);
        EXPECT_EQ(core.bus().payloads().copiesFreed(), core.bus().payloads().copiesMade());
    }
}

TEST_F(TwoReaders, SkippedCallsLeaveNothingBehind)
{
    LogCapture log;
    unsigned char payload[16] = {1, 2, 3};
    const Message message = makeMessage(0, FLAG_MASK4, 0x00800001, payload, sizeof payload, 9);

    // No memory for the copy: skipped with an error naming the plugin.
    core.bus().payloads().allocate = &failingAllocate;
    // The copy is attempted on this thread, so the failing allocator is needed only for this one
    // call and can be replaced right after it.
    StartRequestReadThread(row(0), message);
    core.bus().payloads().allocate = &std::malloc;
    // Checked without waiting: a skipped call must not stay counted, or an unload would wait for a
    // thread that does not exist.
    EXPECT_EQ(row(0).runningCallCount(), 0);
    // The name comes from the row, as either fixture could be in it.
    const std::string name(row(0).fileName.mb_str());
    EXPECT_TRUE(log.contains(wxLOG_Error, "plugin " + name + ": Read call skipped, no memory for its payload copy"));

    // A row being unloaded gets no new call, silently.
    row(1).unloading = true;
    // Both ways of starting a Read are tried, with a request and without.
    StartRequestReadThread(row(1), message);
    StartReadThread(row(1));
    EXPECT_EQ(row(1).readCallThread, nullptr);
    // Put back so that TearDown finds an ordinary loaded row.
    row(1).unloading = false;

    // A call that does not happen cannot be waited for, so a thread started by mistake gets a
    // moment to show itself.
    zelk::sleepMs(50);
    EXPECT_TRUE(a.callsTo(ENTRY_READ).empty());
    EXPECT_TRUE(b.callsTo(ENTRY_READ).empty());
    // The one record is the memory error; the two calls refused for unloading added none.
    EXPECT_EQ(log.records().size(), 1u);
}

// With the address space capped below one thread stack, no call thread can be
// created: the call is skipped with an error, its copy freed, nothing fatal.
TEST_F(TwoReaders, CallWhoseThreadCannotBeCreatedIsSkipped)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space cap";
#endif
    LogCapture log;
    log.records(); // any allocation the capture needs happens before the cap
    const StackCacheTaken fresh; // stacks of earlier tests' threads cannot be reused under the cap
    unsigned char payload[16] = {1, 2, 3};
    const Message message = makeMessage(0, FLAG_MASK4, 0x00800001, payload, sizeof payload, 9);
    rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlimit capped{pages * sysconf(_SC_PAGESIZE) + (1ul << 20), previous.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    StartRequestReadThread(row(0), message);
    StartReadThread(row(0));
    setrlimit(RLIMIT_AS, &previous);

    EXPECT_EQ(row(0).runningCallCount(), 0);
    EXPECT_EQ(row(0).readCallThread, nullptr) << "a thread that never ran is not recorded";
    EXPECT_EQ(core.bus().payloads().copiesFreed(), core.bus().payloads().copiesMade());
    const std::string name(row(0).fileName.mb_str());
    EXPECT_TRUE(log.contains(wxLOG_Error, "plugin " + name + ": Read call skipped, its thread could not be started"));
    zelk::sleepMs(50);
    EXPECT_TRUE(plugin(0).callsTo(ENTRY_READ).empty());
}

namespace {

// What a plugin does to the payload pointer of the request block it was
// handed, before it returns.
enum class PointerMisuse { Walks, Clears, StoresItsOwn };

// Static storage, so it was never allocated from the heap and must not be freed.
unsigned char pluginsOwnBuffer[16];

void misusePayloadPointer(void **payload, PointerMisuse misuse)
{
    // Walking by 8 still points into the 64-byte copy but no longer at its start, so it cannot be
    // passed to free; clearing would lose the copy if the thread took the pointer from the block.
    switch (misuse) {
    case PointerMisuse::Walks:
        *payload = static_cast<unsigned char *>(*payload) + 8;
        break;
    case PointerMisuse::Clears:
        *payload = nullptr;
        break;
    case PointerMisuse::StoresItsOwn:
        *payload = pluginsOwnBuffer;
        break;
    }
}

void misuseReadPayload(void *request, void *, void *user)
{
    // user points at the case's misuse value, which has to live until the Read has returned.
    misusePayloadPointer(&static_cast<ReadRequest *>(request)->payload, *static_cast<PointerMisuse *>(user));
}

// Turns the payload-less operation-1 call into what looks like operation 2
// with a payload of the plugin's own.
void disguiseIoctlAsDelivery(void *request, void *, void *)
{
    auto *ioctl = static_cast<IoctlRequest *>(request);
    ioctl->operation = IOCTL_DELIVER_OTHERS;
    ioctl->payload = pluginsOwnBuffer;
    ioctl->payloadSize = sizeof pluginsOwnBuffer;
}

} // namespace

// The block is the plugin's to scribble on: the thread frees the copy it made
// and nothing else, whatever the plugin left in the block.
TEST_F(TwoReaders, WhateverThePluginLeavesInItsBlockOnlyTheCopyIsFreed)
{
    struct Case {
        const char *what;
        PointerMisuse misuse;
    } cases[] = {
        {"Read walks its payload pointer", PointerMisuse::Walks},
        {"Read clears its payload pointer", PointerMisuse::Clears},
        {"Read stores its own buffer", PointerMisuse::StoresItsOwn},
    };
    unsigned char payload[64] = {1, 2, 3};
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto readsBefore = a.callsTo(ENTRY_READ).size();
        // Set before the launch, as the Read may begin on its thread at once.
        a.setHook(ENTRY_READ, &misuseReadPayload, &c.misuse);
        StartRequestReadThread(row(0), makeMessage(0, FLAG_MASK4, 0x00800001, payload, sizeof payload, 7));
        ASSERT_TRUE(callsReturned(a, ENTRY_READ, readsBefore + 1));
        ASSERT_TRUE(idle(row(0)));
        // Checked after each kind of misuse, so a lost copy is reported under the case that caused
        // it.
        EXPECT_EQ(core.bus().payloads().copiesFreed(), core.bus().payloads().copiesMade());
    }
    a.setHook(ENTRY_READ, nullptr, nullptr);

    SCOPED_TRACE("IOCTL operation 1 rewritten as operation 2 with a payload");
    const auto madeBefore = core.bus().payloads().copiesMade();
    a.setHook(ENTRY_IOCTL, &disguiseIoctlAsDelivery, nullptr);
    // The fixture did not ask for this call at load, so it is the plugin's first IOCTL and a count
    // of 1 is enough to wait for.
    StartIoctlThread(row(0));
    ASSERT_TRUE(callsReturned(a, ENTRY_IOCTL, 1));
    ASSERT_TRUE(idle(row(0)));
    a.setHook(ENTRY_IOCTL, nullptr, nullptr);
    // Operation 1 made no copy, so neither counter may move, even though the block now looks like
    // a delivery with a payload. The thread must go by what it allocated, not by what the block
    // says afterwards.
    EXPECT_EQ(core.bus().payloads().copiesMade(), madeBefore);
    EXPECT_EQ(core.bus().payloads().copiesFreed(), madeBefore);
}
