// test_zero_copy.cpp - payloads handed to the bus without a copy: adopted
// buffers from the payload heap and external payloads with their release.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zelkserver/zero_copy.h>

#include "bus_helpers.h"
#include "core/bus.h"
#include "supervision/supervision.h"

namespace {

constexpr uint32_t SOURCE = 0x1234;
constexpr uint32_t KEEPER = 0x50;
constexpr uint32_t STREAM_TYPE = TYPE_STREAM_CLASS | 0x21;
const std::string FRAME = "frame bytes";

enum class Way { Copy, Adopt, External };

const char *nameOf(Way way)
{
    return way == Way::Copy ? "copy" : way == Way::Adopt ? "adopt" : "external";
}

// Records each release of an external payload: how often, on which thread.
struct Releases {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::string threadName;

    static void release(void *opaque)
    {
        auto *self = static_cast<Releases *>(opaque);
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->threadName = name;
        }
        self->calls.fetch_add(1);
    }
    std::string thread()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threadName;
    }
};

// One buffer of the frame's bytes, posted the way asked: the caller's own
// buffer (copied, or posted externally), or one from the payload heap.
struct Frame {
    Way way;
    Releases releases;
    char own[64] = {};
    void *buffer;

    explicit Frame(Way way) : way(way)
    {
        buffer = way == Way::Adopt ? zelkserver_payload_alloc(uint32_t(FRAME.size())) : own;
        std::memcpy(buffer, FRAME.data(), FRAME.size());
    }
    Message message(uint32_t flags = FLAG_MASK2, uint32_t type = 0, uint32_t size = uint32_t(FRAME.size()))
    {
        return makeMessage(SOURCE, flags, type, buffer, size);
    }
    int32_t post(const Message &message)
    {
        PostResult result = makeResult();
        if (way == Way::Adopt)
            zelkserver_post_adopt(&message, &result);
        else if (way == Way::External)
            zelkserver_post_external(&message, &result, &Releases::release, &releases);
        else
            Core::withCurrent([&](Core &core) { core.bus().postMessage(&message, &result); });
        return result.status;
    }
};

std::size_t buffersOwned()
{
    return CallerBuffers::process().ownedCount();
}

uint64_t copiesLive(Core &core)
{
    return core.bus().payloads().copiesMade() - core.bus().payloads().copiesFreed();
}

// A core that is never started: posts are decided and queued, the stop
// drains what is queued.
struct IdleCore {
    TestHome home;
    Core core{home.exeFileName()};
    ~IdleCore() { core.Stop(); }
};

// A started core with one receiver, which keeps what it is told to.
struct Receiving {
    std::atomic<uint32_t> keep{0};
    TestHome home;
    std::unique_ptr<RunningCore> run;
    std::unique_ptr<FixturePlugin> keeper;

    Receiving()
    {
        home.addFixture("keeper.so", "id " + std::to_string(KEEPER) + "\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
        run = std::make_unique<RunningCore>(home);
        keeper = std::make_unique<FixturePlugin>(home.pluginsDir() + "/keeper.so");
        keeper->setHook(ENTRY_WRITE, &hook, this);
    }
    ~Receiving() { run->stop(); }
    // Keeps the frame when told to (and nothing else: the core's notices
    // pass by).
    static void hook(void *request, void *response, void *user)
    {
        const auto *write = static_cast<const WriteRequest *>(request);
        if (write->payloadSize == FRAME.size() && std::memcmp(write->payload, FRAME.data(), FRAME.size()) == 0)
            static_cast<WriteResponse *>(response)->retain = static_cast<Receiving *>(user)->keep.load();
    }
    Core &core() { return run->core; }
    // The payload pointers the keeper's Writes carried with the frame.
    std::vector<const void *> framesSeen()
    {
        std::vector<const void *> seen;
        for (const FixtureCall &call : callsCarrying(*keeper, ENTRY_WRITE, FRAME))
            seen.push_back(call.payload);
        return seen;
    }
};

} // namespace

// Every refusal leaves the buffer with its caller: an adopted one can be
// freed (once, without a warning) or posted again, an external one is not
// released; nothing stays counted as the bus's.
TEST(ZeroCopy, RefusalsLeaveTheBufferWithItsCaller)
{
    IdleCore idle;
    Core &core = idle.core;
    struct Case {
        const char *name;
        Way way;
        std::function<Message(Frame &)> message;
        int32_t status;
    } cases[] = {
        {"a request", Way::Adopt, [](Frame &f) { Message m = f.message(); m.sourceId = 0; return m; },
         POST_NOT_ZERO_COPY},
        {"a release", Way::External, [](Frame &f) { return f.message(FLAG_RELEASE); }, POST_NOT_ZERO_COPY},
        {"no payload size", Way::Adopt, [](Frame &f) { return f.message(FLAG_MASK2, 0, 0); }, POST_NOT_ZERO_COPY},
        {"no payload", Way::External, [](Frame &f) { Message m = f.message(); m.payload = nullptr; return m; },
         POST_NOT_ZERO_COPY},
        {"more than allocated", Way::Adopt, [](Frame &f) { return f.message(FLAG_MASK2, 0, 64); },
         POST_NOT_ZERO_COPY},
        {"a stream message never admitted", Way::Adopt,
         [](Frame &f) { return f.message(FLAG_MASK0, STREAM_TYPE); }, POST_NOT_ADMITTED},
        {"a stream message never admitted", Way::External,
         [](Frame &f) { return f.message(FLAG_MASK0, STREAM_TYPE); }, POST_NOT_ADMITTED},
        {"a reply to no request", Way::Adopt, [](Frame &f) { Message m = f.message(); m.requestId = 77; return m; },
         POST_NO_REQUEST},
        {"a reply to no request", Way::External,
         [](Frame &f) { Message m = f.message(); m.requestId = 77; return m; }, POST_NO_REQUEST},
    };
    LogCapture log;
    for (Case &c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.way)) + ", " + c.name);
        Frame frame(c.way);
        const std::size_t owned = buffersOwned();
        EXPECT_EQ(frame.post(c.message(frame)), c.status);
        EXPECT_EQ(buffersOwned(), owned) << "an adopted buffer stays its caller's";
        EXPECT_EQ(copiesLive(core), 0u);
        EXPECT_EQ(core.bus().payloads().externalsOut(), 0u);
        EXPECT_EQ(frame.releases.calls.load(), 0) << "a refused external payload is not released";
        if (c.way == Way::Adopt)
            zelkserver_payload_free(frame.buffer);
    }
    EXPECT_EQ(buffersOwned(), 0u);

    // Not a buffer of the payload heap, and a null release.
    char stack[16] = "not allocated";
    Message foreign = makeMessage(SOURCE, FLAG_MASK2, 0, stack, sizeof stack);
    PostResult result = makeResult();
    zelkserver_post_adopt(&foreign, &result);
    EXPECT_EQ(result.status, POST_NOT_ZERO_COPY);
    zelkserver_post_external(&foreign, &result, nullptr, nullptr);
    EXPECT_EQ(result.status, POST_NOT_ZERO_COPY);

    // An address that is on the bus already cannot be posted externally again.
    Frame twice(Way::External);
    EXPECT_EQ(twice.post(twice.message()), POST_OK);
    EXPECT_EQ(twice.post(twice.message()), POST_NOT_ZERO_COPY);
    EXPECT_EQ(core.bus().payloads().externalsOut(), 1u);
    EXPECT_TRUE(log.problems().empty()) << log.problems().front().second;
    core.bus().drainQueue(); // as the stop does: released once, on this thread
    EXPECT_EQ(twice.releases.calls.load(), 1);
    EXPECT_EQ(twice.releases.thread(), "test_zero_copy");
}

// Delivered without a copy: the receiver sees the poster's buffer. An
// adopted buffer is freed and an external payload released once, when the
// last holder lets go: at the end of the delivery on the delivery thread
// when nobody keeps it, or at the keeper's release on the releasing thread
// (a second release by the keeper, and one by a plugin that never held it,
// change nothing).
TEST(ZeroCopy, LetGoOnceOnTheThreadOfTheLastHolder)
{
    for (Way way : {Way::Adopt, Way::External}) {
        for (uint32_t keep : {0u, 1u}) {
            SCOPED_TRACE(std::string(nameOf(way)) + (keep ? ", kept" : ", not kept"));
            Receiving bus;
            bus.keep = keep;
            Frame frame(way);
            ASSERT_EQ(frame.post(frame.message()), POST_OK);
            ASSERT_TRUE(waitUntil([&] { return !bus.framesSeen().empty(); }));
            EXPECT_EQ(bus.framesSeen().front(), frame.buffer) << "delivered where it was posted";
            if (keep == 0) {
                EXPECT_TRUE(waitUntil([&] { return copiesLive(bus.core()) == 0; }));
                if (way == Way::External) {
                    EXPECT_TRUE(waitUntil([&] { return frame.releases.calls.load() == 1; }));
                    EXPECT_EQ(frame.releases.thread(), "zelk delivery");
                }
                continue;
            }
            EXPECT_TRUE(waitUntil([&] { return copiesLive(bus.core()) == 1; }));
            EXPECT_EQ(frame.releases.calls.load(), 0);
            std::thread releaser([&] {
                pthread_setname_np(pthread_self(), "releaser");
                EXPECT_EQ(bus.keeper->post(releaseOf(frame.buffer, SOURCE)).status, POST_OK); // never held it
                EXPECT_EQ(frame.releases.calls.load(), 0);
                for (int i = 0; i < 2; ++i)
                    EXPECT_EQ(bus.keeper->post(releaseOf(frame.buffer, KEEPER)).status, POST_OK);
            });
            releaser.join();
            EXPECT_TRUE(waitUntil([&] { return copiesLive(bus.core()) == 0; }));
            if (way == Way::External) {
                EXPECT_EQ(frame.releases.calls.load(), 1);
                EXPECT_EQ(frame.releases.thread(), "releaser");
            }
        }
    }
}

// Throttling and the stream admissions decide for a handed-over stream
// message exactly as for a copied one, and a refused adopted buffer is still
// its caller's to post again.
TEST(ZeroCopy, ThrottledStreamMessagesAreRefusedAsCopiedOnes)
{
    IdleCore idle;
    Core &core = idle.core;
    auto &throttling = core.supervision().throttling();
    struct Step {
        bool throttled;
        uint8_t opens;
        int32_t status;
    } steps[] = {
        {false, 1, POST_OK},          {true, 0, POST_THROTTLED}, {true, 1, POST_THROTTLED},
        {false, 0, POST_NOT_ADMITTED}, {false, 1, POST_OK},       {false, 0, POST_OK},
    };
    for (Way way : {Way::Copy, Way::Adopt, Way::External}) {
        SCOPED_TRACE(nameOf(way));
        Frame frame(way);
        int queued = 0;
        for (const Step &step : steps) {
            throttling.setThrottling(step.throttled);
            Message message = frame.message(FLAG_MASK0, STREAM_TYPE);
            message.typeData[MESSAGE_STREAM_OPEN_INDEX] = step.opens;
            if (way == Way::External && queued > 0) {
                message.payload = frame.own + queued; // one address per external payload on the bus
                message.payloadSize = 8;
            }
            ASSERT_EQ(frame.post(message), step.status) << "throttled " << step.throttled << " opens "
                                                        << int(step.opens);
            if (step.status != POST_OK)
                continue;
            ++queued;
            if (way == Way::Adopt) { // the bus has it now: the next post needs another buffer
                frame.buffer = zelkserver_payload_alloc(uint32_t(FRAME.size()));
                std::memcpy(frame.buffer, FRAME.data(), FRAME.size());
            }
        }
        throttling.setThrottling(false);
        if (way == Way::Adopt)
            zelkserver_payload_free(frame.buffer);
        EXPECT_EQ(copiesLive(core), uint64_t(queued));
        core.bus().drainQueue();
        EXPECT_EQ(copiesLive(core), 0u);
        EXPECT_EQ(frame.releases.calls.load(), way == Way::External ? queued : 0);
    }
    EXPECT_EQ(buffersOwned(), 0u);
}

// A second free of one buffer, and a free of a buffer handed to the bus,
// free nothing; the first such call is logged, the others are not.
TEST(ZeroCopy, SecondFreeIsLoggedOnceAndIgnored)
{
    IdleCore idle;
    LogCapture log;
    void *buffer = zelkserver_payload_alloc(4096);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(zelkserver_payload_alloc(0), nullptr);
    zelkserver_payload_free(nullptr);
    zelkserver_payload_free(buffer);
    EXPECT_TRUE(log.problems().empty());
    zelkserver_payload_free(buffer);
    zelkserver_payload_free(buffer);

    Frame adopted(Way::Adopt);
    ASSERT_EQ(adopted.post(adopted.message()), POST_OK);
    zelkserver_payload_free(adopted.buffer); // the bus's now: the drain at stop frees it
    const auto problems = log.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].first, wxLOG_Warning);
    EXPECT_NE(problems[0].second.find("zelkserver_payload_free"), std::string::npos) << problems[0].second;
    EXPECT_NE(problems[0].second.find("ignored"), std::string::npos) << problems[0].second;
    idle.core.bus().drainQueue();
    EXPECT_EQ(copiesLive(idle.core), 0u);
}

// A buffer the bus let go is kept for the thread that allocated it: until
// that thread's next allocation of its size class takes it back it is
// nobody's (a stale free of it changes nothing), and what a post may carry
// is the size asked for, not the rounded-up capacity behind it.
TEST(ZeroCopy, ABufferLetGoIsKeptForItsThreadAndNobodysMeanwhile)
{
    IdleCore idle;
    const uint32_t asked = 65537; // rounded up to a class of 80 KiB
    void *first = zelkserver_payload_alloc(asked);
    ASSERT_NE(first, nullptr);
    Message tooLong = makeMessage(SOURCE, FLAG_MASK2, 0, first, asked + 1);
    PostResult result = makeResult();
    zelkserver_post_adopt(&tooLong, &result);
    EXPECT_EQ(result.status, POST_NOT_ZERO_COPY) << "more than asked for, though within the capacity";

    Message frame = makeMessage(SOURCE, FLAG_MASK2, 0, first, asked);
    zelkserver_post_adopt(&frame, &result);
    ASSERT_EQ(result.status, POST_OK);
    idle.core.bus().drainQueue(); // the bus lets go: kept, not freed
    EXPECT_EQ(copiesLive(idle.core), 0u);
    const std::size_t owned = buffersOwned();
    zelkserver_payload_free(first); // a stale free: not the caller's any more
    EXPECT_EQ(buffersOwned(), owned);

    // Threads share a store only when their slots meet (one in sixteen).
    void *other = nullptr;
    std::size_t otherStore = 0;
    std::thread([&] {
        otherStore = zelk::threadSlot<KeptBuffers::STORES>();
        other = zelkserver_payload_alloc(asked);
    }).join();
    void *again = zelkserver_payload_alloc(asked + 100); // the same class
    ASSERT_NE(again, nullptr);
    if (otherStore != zelk::threadSlot<KeptBuffers::STORES>()) {
        EXPECT_NE(other, first) << "another thread's allocation does not take it";
        EXPECT_EQ(again, first) << "its thread's next allocation takes it back";
    }
    std::memset(again, 0x5A, asked + 100); // whole and writable
    zelkserver_payload_free(again);
    zelkserver_payload_free(other);
    EXPECT_EQ(buffersOwned(), owned);
}

// Posters on several threads, each frame in a buffer of its own of one of a
// few sizes, freed by the delivery thread: every buffer comes back to some
// store or the allocator exactly once (the sanitizer trees watch the stores'
// hand-over between the threads), and none is left counted as a caller's.
TEST(ZeroCopy, PostersOnSeveralThreadsGetTheirBuffersBack)
{
    Receiving bus;
    const std::size_t owned = buffersOwned();
    constexpr int THREADS = 4, FRAMES = 500;
    std::atomic<int> failed{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([&failed] {
            for (int i = 0; i < FRAMES; ++i) {
                const uint32_t size = 65536 + uint32_t(i % 7) * 8192; // a few size classes
                void *buffer = zelkserver_payload_alloc(size);
                if (buffer == nullptr) {
                    failed.fetch_add(1);
                    continue;
                }
                std::memset(buffer, i, size); // whole and writable, whoever had it before
                const Message message = makeMessage(SOURCE, FLAG_MASK2, 0, buffer, size);
                PostResult result = makeResult();
                zelkserver_post_adopt(&message, &result);
                if (result.status != POST_OK) {
                    zelkserver_payload_free(buffer);
                    failed.fetch_add(1);
                }
            }
        });
    for (std::thread &poster : posters)
        poster.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(waitUntil([&] { return copiesLive(bus.core()) == 0; }));
    EXPECT_EQ(buffersOwned(), owned);
}

// An external payload that delivery never reached is let go by the stop
// while its poster is still loaded: its release function is the poster's
// own code, gone once the library is unloaded. Delivery here never runs
// (the plugins are loaded and opened without the delivery thread), as when
// the queue still holds messages once delivery has ended.
TEST(ZeroCopy, UndeliveredExternalPayloadIsReleasedBeforeItsPosterIsUnloaded)
{
    TestHome home;
    const std::string path = home.addFixture("poster.so", "id " + std::to_string(SOURCE) + "\n");
    FixturePlugin poster(path, true);
    struct Seen {
        FixturePlugin *poster;
        std::atomic<int> releases{0};
        std::atomic<size_t> unloadsBefore{0};
        static void release(void *opaque)
        {
            auto *self = static_cast<Seen *>(opaque);
            self->unloadsBefore.store(self->poster->callsTo(ENTRY_UNLOAD).size());
            self->releases.fetch_add(1);
        }
    } seen{&poster};
    {
        Core core(home.exeFileName());
        ASSERT_TRUE(core.LoadPlugins());
        core.OpenPlugins();
        char frame[] = "frame bytes";
        const Message message = makeMessage(SOURCE, FLAG_MASK2, 0, frame, sizeof frame);
        PostResult result = makeResult();
        zelkserver_post_external(&message, &result, &Seen::release, &seen);
        ASSERT_EQ(result.status, POST_OK);
        core.Stop();
        EXPECT_EQ(poster.callsTo(ENTRY_UNLOAD).size(), 1u);
        EXPECT_EQ(core.bus().payloads().externalsOut(), 0u);
    }
    EXPECT_EQ(seen.releases.load(), 1);
    EXPECT_EQ(seen.unloadsBefore.load(), 0u) << "released after its poster's Unload";
}
