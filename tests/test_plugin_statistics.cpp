// test_plugin_statistics.cpp - each post counts in the row of the plugin that
// made it, or in the unattributed row, by kind and refusal status.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bus_helpers.h"
#include "diagnostics/diagnostics.h"

namespace {

constexpr uint32_t A = 0x00210000, B = 0x00220000, UNKNOWN = 0x00990000;
constexpr uint32_t STREAM_TYPE = TYPE_STREAM_CLASS | 0x21;

// Places in the counts below: posts by kind, then refusals by status.
enum Place { RELEASES, SOURCED, COMPLETIONS, REQUESTS, NO_REQUEST, NOT_ADMITTED, LIMIT, THROTTLED, NO_MEMORY, OTHER, NONE };

using Counts = std::vector<uint64_t>;

// A row's posts and refusals, as a plugin reads them (counted under the
// locks, so the unattributed row's releases, completions and requests are
// those of now).
Counts postCounts(Core &core, uint32_t index)
{
    const LockedCounts now = core.countStatistics(false);
    ZelkPluginStatistics row;
    EXPECT_TRUE(core.diagnostics().fillPluginStatistics(index, row, &now));
    return {row.postedReleases,     row.postedSourced,    row.postedCompletions,     row.postedRequests,
            row.refusedNoRequest,   row.refusedNotAdmitted, row.refusedAdmissionLimit, row.refusedThrottled,
            row.refusedNoMemory,    row.refusedOther};
}

// The index of the row with id; the unattributed row for 0.
uint32_t rowOf(Core &core, uint32_t id)
{
    ZelkStatistics bus;
    core.diagnostics().fillStatistics(bus, nullptr);
    for (uint32_t index = 0; index < bus.pluginCount; ++index) {
        ZelkPluginStatistics row;
        if (core.diagnostics().fillPluginStatistics(index, row, nullptr) && row.id == id)
            return index;
    }
    return bus.pluginCount;
}

Message streamMessage(uint32_t source)
{
    Message message = makeMessage(source, FLAG_MASK0, STREAM_TYPE, "frame", 5);
    message.typeData[MESSAGE_STREAM_OPEN_INDEX] = 0; // no admission opened
    return message;
}

struct AttributionCase {
    const char *name;
    Message message;
    int32_t status;
    uint32_t owner; // the row's plugin ID; 0 for the unattributed row
    Place kind;
    Place refusal;
};

TEST(PluginStatistics, PostsCountForTheirPluginOrTheUnattributedRow)
{
    TestHome home;
    home.addFixture("a.so", "id 0x00210000\n");
    home.addFixture("b.so", "id 0x00220000\n");
    // No throttling notices meanwhile; the core's notices of its start (the
    // modules report, the setting, posted before the scheduler's first
    // sample, the second of the run) delivered first.
    home.writeFile("core.xml", "<Zelk><Memory Throttling=\"0\"/></Zelk>");
    RunningCore run(home);
    Core &core = run.core;
    ASSERT_TRUE(waitUntil([&] {
        return core.bus().statisticsBoard().sampleNumber() >= 2 && core.bus().statistics().queueDepth() == 0;
    }));
    const AttributionCase cases[] = {
        {"queued message of a plugin", makeMessage(A, FLAG_MASK4, 1), POST_OK, A, SOURCED, NONE},
        {"reply of a plugin to no request", makeMessage(B, FLAG_MASK4, 1, nullptr, 0, 77), POST_NO_REQUEST, B,
         SOURCED, NO_REQUEST},
        {"stream message of a plugin without admission", streamMessage(A), POST_NOT_ADMITTED, A, SOURCED,
         NOT_ADMITTED},
        {"queued message of an unknown source", makeMessage(UNKNOWN, FLAG_MASK4, 1), POST_OK, 0, SOURCED, NONE},
        {"stream message of an unknown source", streamMessage(UNKNOWN), POST_NOT_ADMITTED, 0, SOURCED,
         NOT_ADMITTED},
        {"release named by a plugin", makeMessage(A, FLAG_RELEASE, 0), POST_OK, 0, RELEASES, NONE},
        {"request", makeMessage(0, FLAG_MASK7, 1, nullptr, 0, 5), POST_OK, 0, REQUESTS, NONE},
        {"completion", makeMessage(0, FLAG_COMPLETE, 0, nullptr, 0, 5), POST_OK, 0, COMPLETIONS, NONE},
    };
    const uint32_t rows[] = {rowOf(core, A), rowOf(core, B), rowOf(core, 0)};
    ASSERT_NE(rows[0], rows[1]);
    ASSERT_EQ(rows[2], 2u);
    for (const AttributionCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Counts> expected;
        for (uint32_t row : rows)
            expected.push_back(postCounts(core, row));
        Counts &owner = expected[c.owner == A ? 0 : c.owner == B ? 1 : 2];
        ++owner[c.kind];
        if (c.refusal != NONE)
            ++owner[c.refusal];

        EXPECT_EQ(postTo(core, c.message).status, c.status);
        // Queued messages count when delivered.
        EXPECT_TRUE(waitUntil([&] { return core.bus().statistics().queueDepth() == 0; }));
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(postCounts(core, rows[k]), expected[k]) << "row " << k;
    }

    // Every post is in exactly one row: the rows add up to the bus block.
    const LockedCounts now = core.countStatistics(false);
    ZelkStatistics bus;
    core.diagnostics().fillStatistics(bus, &now);
    const Counts total = {bus.postedReleases,   bus.postedSourced,     bus.postedCompletions,     bus.postedRequests,
                          bus.refusedNoRequest, bus.refusedNotAdmitted, bus.refusedAdmissionLimit, bus.refusedThrottled,
                          bus.refusedNoMemory,  bus.refusedOther};
    Counts sum(total.size(), 0);
    for (uint32_t row : rows) {
        const Counts counts = postCounts(core, row);
        for (std::size_t k = 0; k < sum.size(); ++k)
            sum[k] += counts[k];
    }
    EXPECT_EQ(sum, total);
}

// Holds a Write until the test lets it go (bounded, so a failed test ends).
void holdUntilReleased(void *, void *, void *user)
{
    auto &released = *static_cast<std::atomic<bool> *>(user);
    for (int waited = 0; !released.load() && waited < 20000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// While the delivery thread is inside a plugin's Write, the block names the
// call and how long the watchdog has seen it inside, as a health check needs;
// once it returns, no call is named.
TEST(PluginStatistics, TheCurrentDeliveryCallIsNamedWhileInside)
{
    TestHome home;
    home.addFixture("a.so", "id 0x00210000\n");
    const std::string path = home.addFixture("slow.so", "id 0x00230000\nacceptsWrite 1\nmask3 0xFFFFFFFF\n");
    FixturePlugin slow(path, true);
    std::atomic<bool> released{false};
    slow.setHook(ENTRY_WRITE, holdUntilReleased, &released);
    RunningCore run(home);
    Core &core = run.core;
    const uint32_t row = rowOf(core, 0x00230000);

    const auto posted = std::chrono::steady_clock::now();
    ASSERT_EQ(postTo(core, makeMessage(UNKNOWN, FLAG_MASK3, 1)).status, POST_OK);
    ZelkStatistics bus;
    // Two looks of the watchdog at least: it has seen the call for 100 ms.
    EXPECT_TRUE(waitUntil([&] {
        core.diagnostics().fillStatistics(bus, nullptr);
        return bus.callActive == 1 && bus.callMs >= 100;
    }, 10000));
    // Never more than the call can have lasted (the time since the post).
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted);
    EXPECT_LE(bus.callMs, uint64_t(since.count()));
    EXPECT_EQ(bus.callPluginId, 0x00230000u);
    EXPECT_EQ(bus.callEntry, uint32_t(ENTRY_WRITE));
    EXPECT_EQ(bus.callRow, row);
    EXPECT_EQ(bus.hangWarningMs, 5000u);

    released = true;
    EXPECT_TRUE(waitUntil([&] {
        core.diagnostics().fillStatistics(bus, nullptr);
        return bus.callActive == 0;
    }));
    EXPECT_EQ(bus.callMs, 0u);
    EXPECT_EQ(bus.callPluginId, 0u);
}

} // namespace
