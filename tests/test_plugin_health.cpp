// test_plugin_health.cpp - the health board: the latest statement per
// plugin, what is kept of a reason, and what counts as a change.
#include <string>

#include <gtest/gtest.h>

#include <zelkserver/plugin_health.h>

#include "health/plugin_health_board.h"

namespace {

// Reports states and reasons to a PluginHealthBoard, then checks what latest returns and when
// report answers true. Statements are kept per plugin ID, so the tests also look at an ID that
// never reported, at clearing and at a full board.
TEST(PluginHealthBoard, KeepsTheLatestStatementAsReported)
{
    const std::string longReason(ZELK_HEALTH_REASON_BYTES + 40, 'x');
    // Each line break character becomes its own space, so "\r\n" leaves two. States 7 and -1 are
    // both kept as failed, with their reason intact.
    struct Case {
        const char *what;
        int state;
        const char *reason;
        int keptState;
        std::string keptReason;
    } const cases[] = {
        {"ok without a reason", ZELK_HEALTH_OK, nullptr, ZELK_HEALTH_OK, ""},
        {"degraded", ZELK_HEALTH_DEGRADED, "broker gone", ZELK_HEALTH_DEGRADED, "broker gone"},
        {"line breaks made spaces", ZELK_HEALTH_FAILED, "a\nb\r\nc", ZELK_HEALTH_FAILED, "a b  c"},
        {"cut to the header's size", ZELK_HEALTH_FAILED, longReason.c_str(), ZELK_HEALTH_FAILED,
         std::string(ZELK_HEALTH_REASON_BYTES - 1, 'x')},
        {"an unknown state is failed", 7, "?", ZELK_HEALTH_FAILED, "?"},
        {"a negative one too", -1, "?", ZELK_HEALTH_FAILED, "?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh board per case keeps an earlier statement from standing in for this one.
        PluginHealthBoard board;
        board.report(0x00090000u, c.state, c.reason);
        const auto latest = board.latest(0x00090000u);
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(latest->state, c.keptState);
        EXPECT_EQ(latest->reason, c.keptReason);
        EXPECT_FALSE(board.latest(0x00080000u).has_value());
    }
}

TEST(PluginHealthBoard, AChangeIsADifferentStateOrReason)
{
    PluginHealthBoard board;
    const uint32_t id = 0x00090000u;
    // A first OK with an empty reason equals the assumed starting state, so it is no change.
    EXPECT_FALSE(board.report(id, ZELK_HEALTH_OK, "")) << "ok at first is what it was";
    EXPECT_TRUE(board.report(id, ZELK_HEALTH_FAILED, "disk full"));
    EXPECT_FALSE(board.report(id, ZELK_HEALTH_FAILED, "disk full"));
    EXPECT_TRUE(board.report(id, ZELK_HEALTH_FAILED, "read-only"));
    EXPECT_TRUE(board.report(id, ZELK_HEALTH_OK, nullptr));
    // Counts the three reports that returned true: "disk full", "read-only" and the return to OK.
    EXPECT_EQ(board.latest(id)->changes, 3u);
    board.clear();
    EXPECT_FALSE(board.latest(id).has_value());
}

TEST(PluginHealthBoard, KeepsABoundedNumberOfPlugins)
{
    PluginHealthBoard board;
    // Fills the board with IDs 0 to MAX_PLUGINS - 1.
    for (uint32_t id = 0; id < PluginHealthBoard::MAX_PLUGINS; ++id)
        board.report(id, ZELK_HEALTH_FAILED, "x");
    // A failure from a new ID would normally be a change; false here means the full board did not
    // take it.
    EXPECT_FALSE(board.report(0xFFFF0000u, ZELK_HEALTH_FAILED, "one too many"));
    EXPECT_FALSE(board.latest(0xFFFF0000u).has_value());
    EXPECT_TRUE(board.report(0, ZELK_HEALTH_OK, nullptr)) << "a known plugin still reports";
}

} // namespace
