// test_holders.cpp - when the bus copy of a payload is freed: at the end of
// its delivery or at the release of its last keeper.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "bus_helpers.h"
#include "core/bus.h"

namespace {

constexpr uint32_t FIRST = 0x00060000; // placed first in the table
constexpr uint32_t SECOND = 0x50;
const std::string MARK = "marked payload";

std::string receiverConfig(uint32_t id)
{
    return "id " + std::to_string(id) + "\nacceptsWrite 1\nmask2 0xFFFFFFFF\n";
}

// Copies not yet freed, once the core's own notices (never kept here) have
// gone through: eventually the number of buffers plugins keep.
bool outstandingBecomes(Core &core, uint64_t expected)
{
    return waitUntil([&] { return core.bus().payloads().copiesMade() - core.bus().payloads().copiesFreed() == expected; });
}

// Runs inside Write: for the marked payload, answers keep, and may first post
// a release of that very buffer naming releaseAs.
struct WriteScript {
    FixturePlugin *plugin = nullptr;
    uint32_t keep = 0;
    uint32_t releaseAs = 0; // 0: no release inside
    std::atomic<int32_t> status{-100};

    static void hook(void *request, void *response, void *user)
    {
        auto *self = static_cast<WriteScript *>(user);
        auto *write = static_cast<WriteRequest *>(request);
        if (write->payload == nullptr || write->payloadSize != MARK.size() ||
            std::memcmp(write->payload, MARK.data(), MARK.size()) != 0)
            return;
        if (self->releaseAs != 0)
            self->status = self->plugin->post(releaseOf(write->payload, self->releaseAs)).status;
        static_cast<WriteResponse *>(response)->retain = self->keep;
    }
};

struct TwoReceivers {
    WriteScript firstScript, secondScript; // outlive the core
    TestHome home;
    std::unique_ptr<RunningCore> run;
    std::unique_ptr<FixturePlugin> first, second;

    TwoReceivers(uint32_t firstKeeps, uint32_t secondKeeps)
    {
        home.addFixture("first.so", receiverConfig(FIRST));
        home.addFixture("second.so", receiverConfig(SECOND));
        run = std::make_unique<RunningCore>(home);
        first = std::make_unique<FixturePlugin>(home.pluginsDir() + "/first.so");
        second = std::make_unique<FixturePlugin>(home.pluginsDir() + "/second.so");
        firstScript.plugin = first.get();
        firstScript.keep = firstKeeps;
        secondScript.plugin = second.get();
        secondScript.keep = secondKeeps;
        first->setHook(ENTRY_WRITE, &WriteScript::hook, &firstScript);
        second->setHook(ENTRY_WRITE, &WriteScript::hook, &secondScript);
    }
    ~TwoReceivers() { run->stop(); }

    // Posts the marked payload; waits until the second (last) receiver had it.
    const void *deliverMarked()
    {
        EXPECT_EQ(first->post(textMessage(0x77, FLAG_MASK2, 0, MARK)).status, POST_OK);
        EXPECT_TRUE(waitUntil([&] { return !callsCarrying(*second, ENTRY_WRITE, MARK).empty(); }));
        const auto got = callsCarrying(*second, ENTRY_WRITE, MARK);
        return got.empty() ? nullptr : got.front().payload;
    }
    Core &core() { return run->core; }
};

} // namespace

TEST(Holders, NobodyKeepsFreedAtTheEndOfDelivery)
{
    TwoReceivers bus(0, 0);
    ASSERT_NE(bus.deliverMarked(), nullptr);
    EXPECT_TRUE(outstandingBecomes(bus.core(), 0));
}

TEST(Holders, TwoKeepersTheLaterReleaseFrees)
{
    TwoReceivers bus(1, 1);
    const void *payload = bus.deliverMarked();
    ASSERT_NE(payload, nullptr);
    const int unheld = 0;

    struct Step {
        const void *payload;
        uint32_t holder;
        uint64_t outstanding; // kept buffers after the step
    } steps[] = {
        {nullptr, FIRST, 1},   // a null payload releases nothing
        {&unheld, FIRST, 1},   // an address nobody holds
        {payload, CORE_ID, 1}, // the core holds nothing after the delivery
        {payload, FIRST, 1},
        {payload, FIRST, 1},   // the second release of the same pair
        {payload, SECOND, 0},  // the last holder
        {payload, SECOND, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(bus.first->post(releaseOf(steps[i].payload, steps[i].holder)).status, POST_OK) << i;
        EXPECT_TRUE(outstandingBecomes(bus.core(), steps[i].outstanding)) << "after step " << i;
    }
}

TEST(Holders, ReleaseDuringTheDeliveryOfTheSameBuffer)
{
    // The first plugin releases the buffer from inside its own Write, naming
    // itself or the core. The second plugin still gets intact bytes: the
    // core's hold lasts the whole delivery, whatever a release names.
    struct Case {
        uint32_t releaseAs, firstKeeps;
        uint64_t keptAfterDelivery;
    } cases[] = {
        {FIRST, 1, 0},   // its own pair is gone: nothing left to keep
        {CORE_ID, 0, 0}, // were the core's hold gone, the first Write's end would free it
        {CORE_ID, 1, 1}, // changes nothing: the first plugin still keeps it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.releaseAs << " keeps " << c.firstKeeps);
        TwoReceivers bus(c.firstKeeps, 0);
        bus.firstScript.releaseAs = c.releaseAs;
        const void *payload = bus.deliverMarked();
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(bus.firstScript.status.load(), POST_OK);
        EXPECT_EQ(payloadText(callsCarrying(*bus.second, ENTRY_WRITE, MARK).front()), MARK);
        EXPECT_TRUE(outstandingBecomes(bus.core(), c.keptAfterDelivery));
        EXPECT_EQ(bus.first->post(releaseOf(payload, FIRST)).status, POST_OK);
        EXPECT_TRUE(outstandingBecomes(bus.core(), 0));
    }
}

// A release that looked at the buffer being delivered and is held up there
// while the delivery thread moves on to the next buffer and calls the same
// plugin must not end that next call's hold.
TEST(HolderRegistry, StaleReleaseCannotEndTheHoldOfTheNextDelivery)
{
    HolderRegistry holders;
    int first = 0, next = 0;
    std::atomic<bool> heldUp{false}, goOn{false};
    holders.afterDeliveringLook = [&] {
        heldUp = true;
        waitUntil([&] { return goOn.load(); });
    };
    holders.beginDelivery(&first);
    holders.beginCall(SECOND);
    std::atomic<int> staleAnswer{-1};
    std::thread stale([&] { staleAnswer = holders.releaseHolder(&first, SECOND); });
    ASSERT_TRUE(waitUntil([&] { return heldUp.load(); }));

    // The delivery thread: the first call keeps nothing, the first delivery
    // ends, the next one calls the same plugin.
    holders.endCall(false);
    EXPECT_TRUE(holders.endDelivery());
    holders.beginDelivery(&next);
    holders.beginCall(SECOND);
    goOn = true;
    stale.join();
    holders.afterDeliveringLook = nullptr;
    EXPECT_EQ(staleAnswer.load(), 0);

    holders.endCall(true); // the plugin keeps the next buffer
    EXPECT_FALSE(holders.endDelivery()) << "freed while its keeper still reads it";
    EXPECT_TRUE(holders.releaseHolder(&next, SECOND)) << "its own release frees it";
}

// Many payloads kept, some by several plugins and one plugin twice: each is
// freed by the release of its last holder only, whichever holder was kept
// first, and the report of what each keeps counts every payload and byte.
TEST(HolderRegistry, ManyPayloadsEachFreedByItsLastHolder)
{
    constexpr uint32_t A = 0x10, B = 0x20, C = 0x30;
    struct Payload {
        std::vector<uint32_t> keepers; // in the order of their calls
        std::vector<uint32_t> releases; // in order; only the last one frees it
    };
    const std::vector<Payload> kinds = {
        {{A}, {B, C, A}},     // releases by plugins that never kept it free nothing
        {{A, B}, {A, B}},
        {{A, B}, {B, A}},
        {{A, B, A}, {A, B}},  // one release ends both of A's holds
        {{A, B, C}, {B, C, A}},
    };
    constexpr size_t COPIES = 200; // spread over the registry's shards
    std::vector<std::array<char, 100>> buffers(kinds.size() * COPIES);
    HolderRegistry holders;
    std::map<uint32_t, HolderRegistry::Kept> expected;
    for (size_t i = 0; i < buffers.size(); ++i) {
        holders.beginDelivery(buffers[i].data(), uint32_t(i));
        for (uint32_t keeper : kinds[i % kinds.size()].keepers) {
            holders.beginCall(keeper);
            holders.endCall(true);
            ++expected[keeper].payloads;
            expected[keeper].bytes += i;
        }
        ASSERT_FALSE(holders.endDelivery()) << i;
    }
    const auto kept = holders.keptByHolder();
    for (uint32_t keeper : {A, B, C}) {
        EXPECT_EQ(kept.at(keeper).payloads, expected[keeper].payloads) << keeper;
        EXPECT_EQ(kept.at(keeper).bytes, expected[keeper].bytes) << keeper;
    }
    std::vector<uint32_t> holdersOfFourth = holders.holdersOf(buffers[3].data());
    std::sort(holdersOfFourth.begin(), holdersOfFourth.end());
    EXPECT_EQ(holdersOfFourth, (std::vector<uint32_t>{A, A, B}));
    for (size_t i = 0; i < buffers.size(); ++i) {
        const std::vector<uint32_t> &releases = kinds[i % kinds.size()].releases;
        for (size_t r = 0; r < releases.size(); ++r)
            EXPECT_EQ(holders.releaseHolder(buffers[i].data(), releases[r]), r + 1 == releases.size())
                << "payload " << i << ", release " << r;
    }
    EXPECT_TRUE(holders.holdsNothing());
}
