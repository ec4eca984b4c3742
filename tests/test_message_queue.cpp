// test_message_queue.cpp - the queue of messages waiting for delivery: oldest
// first, nothing lost or repeated while posters append during a take, across
// segment boundaries and past a poster that has taken its ticket but not yet
// published; a slot stamped only once its record is in, and each record
// handed out whole whatever its end holds; segments retired
// safely, few kept after a burst and as many as a steady backlog needs; a
// post without memory refused with nothing queued, also after its thread's
// reserve is gone; and with its trigger and delivery thread, no post left
// undelivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "bus_helpers.h"
#include "core/message_queue.h"

namespace {

Message numbered(uint32_t source, uint32_t sequence)
{
    Message message = blankMessage(source, 0, 0);
    message.requestId = sequence;
    return message;
}

} // namespace

TEST(MessageQueue, TakesOldestFirstAndReportsEmpty)
{
    MessageQueue queue;
    EXPECT_FALSE(queue.takeAll([](const Message &) { FAIL(); }));
    for (uint32_t i = 1; i <= 5; ++i)
        ASSERT_TRUE(queue.push(numbered(1, i)));
    std::vector<uint32_t> order;
    EXPECT_TRUE(queue.takeAll([&](const Message &m) { order.push_back(m.requestId); }));
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(queue.takeAll([](const Message &) { FAIL(); }));
    ASSERT_TRUE(queue.push(numbered(1, 6))); // after the queue ran empty once
    order.clear();
    queue.takeAll([&](const Message &m) { order.push_back(m.requestId); });
    EXPECT_EQ(order, (std::vector<uint32_t>{6}));
    queue.push(numbered(1, 7)); // left queued: freed with the queue
}

namespace {

// Posters each post 1..each at once while this thread takes; checks that
// every poster's messages came in order and that none was lost or repeated.
template <class Queue> void postConcurrentlyAndTake(Queue &queue, uint32_t posterCount, uint32_t each)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (uint32_t p = 0; p < posterCount; ++p)
        posters.emplace_back([&, p] {
            while (!go)
                std::this_thread::yield();
            for (uint32_t i = 1; i <= each; ++i)
                queue.push(numbered(p, i));
        });
    std::vector<uint32_t> last(posterCount, 0);
    uint64_t taken = 0;
    bool inOrder = true;
    go = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taken < uint64_t(posterCount) * each && std::chrono::steady_clock::now() < deadline)
        queue.takeAll([&](const Message &m) {
            inOrder = inOrder && m.requestId == last[m.sourceId] + 1;
            last[m.sourceId] = m.requestId;
            ++taken;
        });
    for (std::thread &poster : posters)
        poster.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(taken, uint64_t(posterCount) * each);
}

} // namespace

TEST(MessageQueue, ConcurrentPostersKeepEachOnesOrderAndLoseNothing)
{
    MessageQueue queue;
    postConcurrentlyAndTake(queue, 4, 50000);
}

namespace {

constexpr uint32_t QUEUE_POSTERS = 4, QUEUE_ROUNDS = 2000;

// The receiver's Write: the latest round seen of each poster, and whether
// each poster's rounds came in order.
struct RoundsSeen {
    std::atomic<uint32_t> last[QUEUE_POSTERS] = {};
    std::atomic<bool> outOfOrder{false};

    static void hook(void *request, void *, void *user)
    {
        auto *self = static_cast<RoundsSeen *>(user);
        const auto *write = static_cast<const WriteRequest *>(request);
        if (write->sourceId < 1 || write->sourceId > QUEUE_POSTERS)
            return; // the core's own notices
        uint32_t round;
        std::memcpy(&round, write->typeData, sizeof round);
        std::atomic<uint32_t> &last = self->last[write->sourceId - 1];
        if (round != last.load() + 1)
            self->outOfOrder = true;
        last.store(round);
    }
};

} // namespace

// The queue with the trigger and the real delivery thread: posters race, many
// of their posts find the trigger already set, and each poster waits until
// its message was delivered before it posts the next. A post whose wake-up
// is lost leaves its message queued and stalls its poster.
TEST(QueueAndTrigger, EveryPostIsDeliveredWhileRacingPostsFindTheTriggerSet)
{
    TestHome home;
    RoundsSeen seen; // outlives the core
    const std::string path = home.addFixture("receiver.so", "id 0x00060000\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
    FixturePlugin receiver(path, true);
    receiver.setHook(ENTRY_WRITE, &RoundsSeen::hook, &seen);
    RunningCore run(home);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<uint32_t> stalled{0};
    std::vector<std::thread> posters;
    for (uint32_t p = 1; p <= QUEUE_POSTERS; ++p)
        posters.emplace_back([&, p] {
            for (uint32_t round = 1; round <= QUEUE_ROUNDS; ++round) {
                Message message = makeMessage(p, FLAG_MASK2, 0);
                std::memcpy(message.typeData, &round, sizeof round);
                if (postTo(run.core, message).status != POST_OK) {
                    stalled.fetch_add(1);
                    return;
                }
                while (seen.last[p - 1].load() < round) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        stalled.fetch_add(1);
                        return;
                    }
                    std::this_thread::yield();
                }
            }
        });
    for (std::thread &poster : posters)
        poster.join();
    EXPECT_EQ(stalled.load(), 0u) << "posters whose message was never delivered";
    EXPECT_FALSE(seen.outOfOrder.load());
    for (uint32_t p = 0; p < QUEUE_POSTERS; ++p)
        EXPECT_EQ(seen.last[p].load(), QUEUE_ROUNDS) << "poster " << p + 1;
    run.stop();
}

TEST(MessageQueue, RecycledNodesServeTheNextQueueAndCarryOnlyTheirNewRecord)
{
    // Enough messages to fill several chains of spare nodes, taken in rounds
    // so that nodes go round between poster and consumer.
    constexpr uint32_t ROUNDS = 20, EACH = 300;
    for (int queueNumber = 0; queueNumber < 3; ++queueNumber) {
        auto queue = std::make_unique<MessageQueue>();
        std::vector<uint32_t> order;
        for (uint32_t round = 0; round < ROUNDS; ++round) {
            std::thread poster([&] {
                for (uint32_t i = 0; i < EACH; ++i)
                    ASSERT_TRUE(queue->push(numbered(uint32_t(queueNumber), round * EACH + i + 1)));
            });
            poster.join();
            queue->takeAll([&](const Message &m) {
                EXPECT_EQ(m.sourceId, uint32_t(queueNumber));
                order.push_back(m.requestId);
            });
        }
        // The main thread's own cache keeps nodes of this queue after it is gone.
        for (uint32_t i = 0; i < EACH; ++i)
            ASSERT_TRUE(queue->push(numbered(uint32_t(queueNumber), 0)));
        queue->takeAll([](const Message &) {});
        ASSERT_EQ(order.size(), size_t(ROUNDS) * EACH);
        for (size_t i = 0; i < order.size(); ++i)
            ASSERT_EQ(order[i], uint32_t(i + 1));
        queue.reset();
    }
}

namespace {

// Segment memory that counts the blocks alive and can be made to run dry.
// It also runs dry beyond a bound far above what the tests need, so that a
// queue that creates segments without end stalls instead of eating the
// machine. Each queue type below gets its own posters' reserves.
template <int TAG> struct TestMemory {
    static constexpr int MOST = 200000;
    static inline std::atomic<int> live{0};
    static inline std::atomic<bool> dry{false};
    static void *allocate(std::size_t size, std::align_val_t alignment) noexcept
    {
        if (dry.load() || live.load() >= MOST)
            return nullptr;
        void *block = SegmentHeap::allocate(size, alignment);
        if (block != nullptr)
            live.fetch_add(1);
        return block;
    }
    static void release(void *block, std::align_val_t alignment) noexcept
    {
        live.fetch_sub(1);
        SegmentHeap::release(block, alignment);
    }
};

// Takes everything queued and checks it continues the numbering from next.
template <class Queue> void expectTakenInOrder(Queue &queue, uint32_t &next, uint32_t upTo)
{
    queue.takeAll([&](const Message &m) {
        EXPECT_EQ(m.requestId, next);
        next = m.requestId + 1;
    });
    EXPECT_EQ(next, upTo);
    EXPECT_TRUE(queue.empty());
}

} // namespace

TEST(MessageQueue, KeepsOrderAcrossSegmentBoundaries)
{
    // Segments of four slots; runs of posts that end just before, at and
    // just after a boundary, and runs spanning several segments.
    SlotQueue<4> queue;
    uint32_t posted = 0, next = 0;
    for (uint32_t run : {3u, 1u, 1u, 4u, 5u, 7u, 8u, 9u, 16u, 2u, 1u}) {
        for (uint32_t i = 0; i < run; ++i)
            ASSERT_TRUE(queue.push(numbered(1, posted++)));
        EXPECT_FALSE(queue.empty());
        expectTakenInOrder(queue, next, posted);
    }
}

// One poster takes its ticket and stalls before publishing, while another
// posts on through several segments: the consumer waits for the stalled
// slot and hands everything over in ticket order once it is published.
TEST(MessageQueue, WaitsForAClaimedSlotInsteadOfSkippingIt)
{
    // Stalled at the start, at the last slot of a segment, at the first of one.
    for (uint32_t before : {0u, 3u, 4u}) {
        SCOPED_TRACE(before);
        constexpr uint32_t AFTER = 20;
        SlotQueue<4> queue;
        for (uint32_t i = 0; i < before; ++i)
            ASSERT_TRUE(queue.push(numbered(1, i)));
        SlotQueue<4>::Claim stalled;
        ASSERT_TRUE(queue.claim(stalled));
        std::thread poster([&] {
            for (uint32_t i = 1; i <= AFTER; ++i)
                ASSERT_TRUE(queue.push(numbered(2, before + i)));
        });
        poster.join();

        std::atomic<uint32_t> taken{0};
        std::vector<uint32_t> order;
        std::thread consumer([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (taken.load() < before + 1 + AFTER && std::chrono::steady_clock::now() < deadline)
                queue.takeAll([&](const Message &m) {
                    order.push_back(m.requestId);
                    taken.fetch_add(1);
                });
        });
        // Long enough for a consumer that skips the slot to take what follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(taken.load(), before) << "taken past the slot not yet published";
        SlotQueue<4>::publish(stalled, numbered(1, before), nullptr, 0);
        consumer.join();
        ASSERT_EQ(order.size(), size_t(before + 1 + AFTER));
        for (uint32_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(order[i], i);
    }
}

// Many posters on segments of two slots: posters walk into segments others
// are creating or have left, while the consumer retires behind them. The
// sanitizer builds catch a segment retired while a poster still used it.
TEST(MessageQueue, ManyPostersOverSmallSegmentsRetireSafely)
{
    using Queue = SlotQueue<2, TestMemory<1>>;
    {
        Queue queue;
        postConcurrentlyAndTake(queue, 8, 20000);
        EXPECT_FALSE(queue.takeAll([](const Message &) {}));
        EXPECT_LE(queue.spareSegments(), Queue::SPARE_SEGMENTS);
    }
    // The posters' reserves went with their threads; the main thread posted nothing.
    EXPECT_EQ(TestMemory<1>::live.load(), 0);
}

TEST(MessageQueue, KeepsFewSegmentsAfterABurst)
{
    using Queue = SlotQueue<4, TestMemory<2>>;
    {
        Queue queue;
        // A burst deep enough for a thousand segments, then drained.
        std::thread poster([&] {
            for (uint32_t i = 0; i < 4000; ++i)
                ASSERT_TRUE(queue.push(numbered(1, i)));
        });
        poster.join();
        uint32_t next = 0;
        expectTakenInOrder(queue, next, 4000);
        EXPECT_LE(queue.spareSegments(), Queue::SPARE_SEGMENTS);
        // The spares, the segment the consumer is in, and nothing else.
        EXPECT_LE(TestMemory<2>::live.load(), Queue::SPARE_SEGMENTS + 1);
        // Kept segments serve the next burst in order.
        std::thread again([&] {
            for (uint32_t i = 4000; i < 4100; ++i)
                ASSERT_TRUE(queue.push(numbered(1, i)));
        });
        again.join();
        expectTakenInOrder(queue, next, 4100);
    }
    EXPECT_EQ(TestMemory<2>::live.load(), 0);
}

namespace {

// Holds `depth` messages queued while a million pass through: each message
// taken is replaced by a new one (posted from inside the take, or by a
// poster thread that keeps at most depth in flight). Returns the most
// segments alive at once and the messages taken; stops early once `most`
// is passed.
struct Backlog {
    int peak = 0;
    uint32_t taken = 0;
};
template <class Queue, class Memory> Backlog underSteadyBacklog(bool posterThread, uint32_t depth, int most)
{
    constexpr uint32_t MESSAGES = 1000000;
    Queue queue;
    int peak = 0;
    uint32_t taken = 0, next = 0;
    bool inOrder = true;
    auto note = [&](const Message &m) {
        inOrder = inOrder && m.requestId == next;
        next = m.requestId + 1;
        ++taken;
        peak = std::max(peak, Memory::live.load());
    };
    std::atomic<uint32_t> takenSoFar{0};
    std::atomic<bool> tooMany{false};
    if (!posterThread) {
        // One thread, deterministic: the backlog is posted first, then each
        // message taken posts the next.
        std::thread run([&] {
            uint32_t posted = 0;
            for (; posted < depth; ++posted) {
                ASSERT_TRUE(queue.push(numbered(1, posted)));
            }
            queue.takeAll([&](const Message &m) {
                note(m);
                if (posted < MESSAGES && peak <= most) {
                    ASSERT_TRUE(queue.push(numbered(1, posted++)));
                }
            });
        });
        run.join();
    } else {
        std::thread poster([&] {
            for (uint32_t posted = 0; posted < MESSAGES && !tooMany.load(); ++posted) {
                while (posted - takenSoFar.load() >= depth && !tooMany.load())
                    std::this_thread::yield();
                ASSERT_TRUE(queue.push(numbered(1, posted)));
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (taken < MESSAGES && !tooMany.load() && std::chrono::steady_clock::now() < deadline)
            queue.takeAll([&](const Message &m) {
                note(m);
                takenSoFar.store(taken);
                if (peak > most)
                    tooMany = true;
            });
        poster.join();
        queue.takeAll(note);
    }
    EXPECT_TRUE(inOrder);
    if (peak <= most) {
        EXPECT_EQ(taken, MESSAGES);
    }
    return Backlog{peak, taken};
}

} // namespace

// A steady backlog: the queue never runs empty while a million messages
// pass through it, as with a receiver that lags slightly behind a steady
// stream. The segments alive follow the queue's depth (those holding the
// backlog, those walked past and not yet retired, the spares and the
// posters' reserves), never the number of messages delivered. A segment
// walked past is retired a few deliveries after the consumer left it, not
// a backlog's worth later: beyond the backlog's own segments only the spare
// stack and a few more are alive.
TEST(MessageQueue, SegmentsFollowTheDepthOfASteadyBacklog)
{
    constexpr uint32_t SLOTS = 4;
    using Queue = SlotQueue<SLOTS, TestMemory<4>>;
    for (const bool posterThread : {false, true})
        for (const uint32_t depth : {16u, 256u}) {
            SCOPED_TRACE(std::string(posterThread ? "poster thread" : "posted while taken") + ", depth " +
                         std::to_string(depth));
            const int bound = int(depth / SLOTS) + Queue::SPARE_SEGMENTS + 4;
            const Backlog run = underSteadyBacklog<Queue, TestMemory<4>>(posterThread, depth, bound);
            EXPECT_LE(run.peak, bound) << "segments alive after " << run.taken << " messages";
            EXPECT_EQ(TestMemory<4>::live.load(), 0);
        }
}

namespace {

// Runs post when destroyed: made before its thread's first post, it runs as
// an exit handler after the thread's reserve segment has gone.
struct PostAtThreadExit {
    std::function<void()> post;
    ~PostAtThreadExit()
    {
        if (post)
            post();
    }
};

} // namespace

// A post from a thread's exit handler, after the thread's reserve was freed
// with it: without memory it is refused (the freed block is never linked
// in), and with memory the reserve it takes goes back to the queue instead of
// being left to a thread that will not free it again.
TEST(MessageQueue, APostAfterItsThreadsReserveWentLeavesNothingBehind)
{
    using Queue = SlotQueue<4, TestMemory<5>>;
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "no memory at the exit post" : "memory at the exit post");
        {
            Queue queue;
            std::atomic<int> exitPost{-1}; // 1 accepted, 0 refused
            std::thread poster([&] {
                static thread_local PostAtThreadExit atExit;
                atExit.post = [&] {
                    TestMemory<5>::dry = dry;
                    exitPost = queue.push(numbered(1, 4)) ? 1 : 0; // needs a second segment
                };
                for (uint32_t i = 0; i < 4; ++i) {
                    ASSERT_TRUE(queue.push(numbered(1, i))); // the first segment; the reserve is taken
                }
            });
            poster.join();
            TestMemory<5>::dry = false;
            EXPECT_EQ(exitPost.load(), dry ? 0 : 1);
            uint32_t next = 0;
            expectTakenInOrder(queue, next, dry ? 4 : 5);
        }
        EXPECT_EQ(TestMemory<5>::live.load(), 0) << "below 0: a segment freed twice; above: one left behind";
    }
}

#if defined(__x86_64__)
namespace {

// Segment memory in pages of its own that can be watched: while watched they
// are read-only, and every store into them is noted, one at a time and in
// order. A store faults; the fault handler notes its address, opens the
// pages and sets the trap flag, so that the thread traps right after that
// one store and the trap handler closes the pages again.
struct WatchedMemory {
    static constexpr std::size_t MOST_BLOCKS = 8, MOST_STORES = 4096;
    struct Block {
        void *start;
        std::size_t length;
    };
    static inline Block blocks[MOST_BLOCKS] = {};
    static inline std::atomic<std::size_t> blockCount{0};
    static inline const void *stores[MOST_STORES] = {};
    static inline volatile std::size_t storeCount = 0;
    static inline struct sigaction previousFault {}, previousTrap{};

    static void *allocate(std::size_t size, std::align_val_t) noexcept
    {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t length = (size + page - 1) / page * page;
        const std::size_t index = blockCount.load();
        if (index == MOST_BLOCKS)
            return nullptr;
        void *start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED)
            return nullptr;
        blocks[index] = Block{start, length};
        blockCount.store(index + 1);
        return start;
    }
    static void release(void *, std::align_val_t) noexcept {} // unmapped by forget()

    static void protect(int access)
    {
        for (std::size_t i = 0; i < blockCount.load(); ++i)
            mprotect(blocks[i].start, blocks[i].length, access);
    }
    static bool watched(const void *address)
    {
        for (std::size_t i = 0; i < blockCount.load(); ++i) {
            const auto *start = static_cast<const char *>(blocks[i].start);
            if (address >= start && address < start + blocks[i].length)
                return true;
        }
        return false;
    }
    static void onFault(int signal, siginfo_t *info, void *context)
    {
        if (!watched(info->si_addr)) { // not ours: as if this handler were not there
            sigaction(signal, &previousFault, nullptr);
            return;
        }
        if (storeCount < MOST_STORES)
            stores[storeCount] = info->si_addr;
        storeCount = storeCount + 1;
        protect(PROT_READ | PROT_WRITE);
        static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= 0x100; // trap after this store
    }
    static void onTrap(int, siginfo_t *, void *context)
    {
        static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
        protect(PROT_READ);
    }

    // Notes every store into the blocks while watch runs.
    template <class Watch> static void watchStores(Watch &&watch)
    {
        struct sigaction action {};
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        action.sa_sigaction = &onFault;
        sigaction(SIGSEGV, &action, &previousFault);
        action.sa_sigaction = &onTrap;
        sigaction(SIGTRAP, &action, &previousTrap);
        storeCount = 0;
        protect(PROT_READ);
        watch();
        protect(PROT_READ | PROT_WRITE);
        sigaction(SIGSEGV, &previousFault, nullptr);
        sigaction(SIGTRAP, &previousTrap, nullptr);
    }
    // Every store noted, in order.
    static std::vector<const char *> storesNoted()
    {
        std::vector<const char *> noted;
        for (std::size_t i = 0; i < storeCount && i < MOST_STORES; ++i)
            noted.push_back(static_cast<const char *>(stores[i]));
        return noted;
    }
    static void forget()
    {
        for (std::size_t i = 0; i < blockCount.load(); ++i)
            munmap(blocks[i].start, blocks[i].length);
        blockCount = 0;
    }
};

} // namespace

// The stamp publishes a slot: the consumer hands the record out as soon as
// it sees the stamp. So the stamp must be the last store of a post into the
// queue's memory, after the whole record was copied in (its slot and, for a
// record whose end is not all zeros, the place beside it). Every store of one
// post is seen here in order, on one thread, with no race to win.
TEST(MessageQueue, StampsASlotOnlyAfterItsRecordIsCopiedIn)
{
    using Queue = SlotQueue<4, WatchedMemory>;
    // On a thread of its own, whose reserve goes with it before the blocks do.
    std::thread poster([] {
        Queue queue;
        uint32_t next = 0;
        // The thread's reserve is taken and the first slots used before the
        // watch: the watched post stores into its slot and nowhere else.
        ASSERT_TRUE(queue.push(numbered(1, 0)));
        ASSERT_TRUE(queue.push(numbered(1, 1)));
        expectTakenInOrder(queue, next, 2);
        for (const bool fullTypeData : {true, false}) {
            SCOPED_TRACE(fullTypeData ? "typeData full" : "typeData zero");
            Message posted = numbered(1, next);
            if (fullTypeData)
                for (std::size_t i = 0; i < sizeof posted.typeData; ++i)
                    posted.typeData[i] = uint8_t(i + 1);
            WatchedMemory::watchStores([&] { ASSERT_TRUE(queue.push(posted)); });

            Message taken{};
            queue.takeAll([&](const Message &m) { taken = m; });
            ++next;
            EXPECT_EQ(taken.requestId, posted.requestId);
            EXPECT_EQ(std::memcmp(taken.typeData, posted.typeData, sizeof posted.typeData), 0);
            const std::vector<const char *> stores = WatchedMemory::storesNoted();
            ASSERT_GE(stores.size(), 2u) << "the record was not copied into the slot";
            const char *stamp = stores.back();
            EXPECT_EQ(std::size_t(reinterpret_cast<uintptr_t>(stamp) % 64), offsetof(Message, version))
                << "the last store is not the stamp";
            EXPECT_EQ(std::count(stores.begin(), stores.end(), stamp), 1)
                << "the slot was stamped before its record was copied in";
            // A record with typeData full fills its slot's line and the
            // place beside it; one whose end is zeros only its slot's line.
            const auto lines = std::count_if(stores.begin(), stores.end(), [&](const char *at) {
                return reinterpret_cast<uintptr_t>(at) / 64 != reinterpret_cast<uintptr_t>(stamp) / 64;
            });
            if (fullTypeData)
                EXPECT_GT(lines, 0) << "the end of the record was not stored";
            else
                EXPECT_EQ(lines, 0) << "a post of a record ending in zeros stored beyond its slot's line";
        }
    });
    poster.join();
    WatchedMemory::forget();
}
#endif

// A slot holds the record's first line, and the rest only when it is not
// all zeros: records of every kind, one after another, come out as they
// went in, and one ending in zeros after one that did not carries none of
// the earlier record's end.
TEST(MessageQueue, HandsOutEachRecordWholeWhateverItsEndHolds)
{
    SlotQueue<4> queue;
    std::vector<Message> posted;
    for (uint32_t i = 0; i < 12; ++i) {
        Message message = numbered(7, i);
        message.flags = 0x40u + i;
        message.type = 0x1000u + i;
        message.payloadSize = i * 3;
        message.payload = &posted; // any address travels as it is
        switch (i % 4) {
        case 0: // all zeros after the header
            break;
        case 1: // the whole typeData
            for (std::size_t k = 0; k < sizeof message.typeData; ++k)
                message.typeData[k] = uint8_t(0xA0 + k + i);
            break;
        case 2: // only its first bytes, within the slot's line
            message.typeData[0] = uint8_t(i);
            message.typeData[MESSAGE_STREAM_OPEN_INDEX] = 1;
            break;
        case 3: // only its last byte
            message.typeData[sizeof message.typeData - 1] = uint8_t(0x80 + i);
            break;
        }
        posted.push_back(message);
    }
    std::size_t next = 0, taken = 0;
    for (std::size_t upTo : {std::size_t(5), posted.size()}) { // across a take and segment boundaries
        for (; next < upTo; ++next)
            ASSERT_TRUE(queue.push(posted[next]));
        queue.takeAll([&](const Message &m) {
            ASSERT_EQ(m.requestId, taken);
            const Message &expected = posted[taken++];
            EXPECT_EQ(m.size, expected.size);
            EXPECT_EQ(m.version, MESSAGE_VERSION); // a receiver never sees the queue's stamp
            EXPECT_EQ(m.sourceId, expected.sourceId);
            EXPECT_EQ(m.flags, expected.flags);
            EXPECT_EQ(m.type, expected.type);
            EXPECT_EQ(m.payloadSize, expected.payloadSize);
            EXPECT_EQ(m.payload, expected.payload);
            EXPECT_EQ(std::memcmp(m.typeData, expected.typeData, sizeof m.typeData), 0)
                << "record " << m.requestId;
        });
    }
    EXPECT_EQ(taken, posted.size());
    EXPECT_TRUE(queue.empty());
}

// Without memory a post is refused before it takes a ticket, so nothing is
// queued and nothing waits; a thread's reserve lets the post that creates
// its own segment through, and the post after that, needing a new
// reserve, is refused.
TEST(MessageQueue, RefusesAPostWithoutMemoryAndQueuesNothing)
{
    using Queue = SlotQueue<4, TestMemory<3>>;
    Queue queue;
    std::vector<std::tuple<uint32_t, bool>> accepted; // (number, accepted)
    std::thread poster([&] {
        uint32_t number = 0;
        auto post = [&] {
            accepted.emplace_back(number, queue.push(numbered(1, number)));
            ++number;
        };
        TestMemory<3>::dry = true;
        post(); // a thread without a reserve yet: refused
        TestMemory<3>::dry = false;
        for (int i = 0; i < 4; ++i)
            post(); // fills the first segment; the thread has its reserve
        TestMemory<3>::dry = true;
        post(); // creates the second segment from the reserve
        post(); // no reserve left, none to be had: refused
        TestMemory<3>::dry = false;
        post();
    });
    poster.join();
    const std::vector<std::tuple<uint32_t, bool>> expected = {{0, false}, {1, true}, {2, true}, {3, true},
                                                              {4, true},  {5, true}, {6, false}, {7, true}};
    EXPECT_EQ(accepted, expected);
    std::vector<uint32_t> order;
    EXPECT_TRUE(queue.takeAll([&](const Message &m) { order.push_back(m.requestId); }));
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 7}));
    EXPECT_TRUE(queue.empty());
}
