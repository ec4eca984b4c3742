// test_plugin_health.cpp - the health board: the latest statement per
// plugin, what is kept of a reason, and what counts as a change.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelkserver/plugin_health.h>

#include "health/plugin_health_board.h"
#include "health/readiness.h"

namespace {

TEST(PluginHealthBoard, KeepsTheLatestStatementAsReported)
{
    const std::string longReason(ZELK_HEALTH_REASON_BYTES + 40, 'x');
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
    EXPECT_FALSE(board.report(id, ZELK_HEALTH_OK, "")) << "ok at first is what it was";
    EXPECT_TRUE(board.report(id, ZELK_HEALTH_FAILED, "disk full"));
    EXPECT_FALSE(board.report(id, ZELK_HEALTH_FAILED, "disk full"));
    EXPECT_TRUE(board.report(id, ZELK_HEALTH_FAILED, "read-only"));
    EXPECT_TRUE(board.report(id, ZELK_HEALTH_OK, nullptr));
    EXPECT_EQ(board.latest(id)->changes, 3u);
    board.clear();
    EXPECT_FALSE(board.latest(id).has_value());
}

TEST(PluginHealthBoard, KeepsABoundedNumberOfPlugins)
{
    PluginHealthBoard board;
    for (uint32_t id = 0; id < PluginHealthBoard::MAX_PLUGINS; ++id)
        board.report(id, ZELK_HEALTH_FAILED, "x");
    EXPECT_FALSE(board.report(0xFFFF0000u, ZELK_HEALTH_FAILED, "one too many"));
    EXPECT_FALSE(board.latest(0xFFFF0000u).has_value());
    EXPECT_TRUE(board.report(0, ZELK_HEALTH_OK, nullptr)) << "a known plugin still reports";
}

} // namespace

namespace {

HealthStatement said(int state, const char *reason)
{
    HealthStatement statement;
    statement.state = state;
    statement.reason = reason;
    return statement;
}

// The readiness rule: which faults make the server not ready, and the reason
// line of each, in order.
TEST(Readiness, ReadyOnlyWhenEveryFileLoadedOpenedAndNoneFailed)
{
    const PluginReadiness recorder{"recorder.so", true, 0, std::nullopt};
    struct Case {
        const char *what;
        ReadinessInput input;
        std::vector<std::string> reasons;
    } const cases[] = {
        {"all loaded and opened", {true, false, {}, {recorder, {"plain.so", false, 0, std::nullopt}}}, {}},
        {"a degraded plugin is still ready",
         {true, false, {}, {{"mqtt_bridge.so", true, 0, said(ZELK_HEALTH_DEGRADED, "broker gone")}}},
         {}},
        {"before every Open has returned", {false, false, {}, {recorder}}, {"the plugins are not all open yet"}},
        {"stopping", {true, true, {}, {recorder}}, {"the server is stopping"}},
        {"refused at Load, in loading order",
         {true, false, {{"b.so", "load returned -1 error 0"}, {"a.so", "skipped: no Load export"}}, {recorder}},
         {"plugin b.so refused at Load: load returned -1 error 0", "plugin a.so refused at Load: skipped: no Load export"}},
        {"Open failed", {true, false, {}, {{"camera.so", true, -5, std::nullopt}}}, {"plugin camera.so Open returned -5"}},
        {"Open failed, its own reason beside",
         {true, false, {}, {{"camera.so", true, -5, said(ZELK_HEALTH_FAILED, "no device")}}},
         {"plugin camera.so Open returned -5 (no device)"}},
        {"Open failed, then ok after a retry",
         {true, false, {}, {{"camera.so", true, -5, said(ZELK_HEALTH_OK, "")}}}, {}},
        {"a plugin says failed",
         {true, false, {}, {recorder, {"rec2.so", true, 0, said(ZELK_HEALTH_FAILED, "cannot create x: EACCES")}}},
         {"plugin rec2.so failed: cannot create x: EACCES"}},
        {"failed without a reason", {true, false, {}, {{"x.so", true, 0, said(ZELK_HEALTH_FAILED, "")}}},
         {"plugin x.so failed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Readiness readiness = evaluateReadiness(c.input);
        EXPECT_EQ(readiness.ready, c.reasons.empty());
        EXPECT_EQ(readiness.reasons, c.reasons);
    }
    EXPECT_EQ(readinessSummary(Readiness{true, {}}), "");
    EXPECT_EQ(readinessSummary(Readiness{false, {"one"}}), "one");
    EXPECT_EQ(readinessSummary(Readiness{false, {"one", "two", "three"}}), "one (and 2 more)");
}

} // namespace
