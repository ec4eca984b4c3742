// test_service_policies.cpp - when the service manager is pinged and when a
// stop asks for more time, on a clock the test drives.
#include <gtest/gtest.h>

#include "service/status_line.h"
#include "service/stop_extension.h"
#include "service/watchdog_ping.h"

namespace {

struct Look {
    int64_t nowMs;
    int64_t insideCallMs; // for the watchdog; progress count for the stop
    bool due;
};

TEST(WatchdogPing, EveryHalfIntervalWhileNoCallHoldsTheBusPastHalfOfIt)
{
    // Interval 1000 ms: a ping every 500 ms; none while a call has been
    // inside for more than 500 ms; at once again when it returns.
    const Look looks[] = {
        {0, 0, true},       {100, 0, false},   {499, 0, false},  {500, 0, true},
        {900, 400, false},  {1000, 500, true}, {1100, 600, false}, {1600, 1100, false},
        {9000, 8500, false}, {9100, 0, true},  {9200, 0, false}, {9600, 0, true},
    };
    WatchdogPing ping(1000);
    for (const Look &look : looks) {
        SCOPED_TRACE(look.nowMs);
        EXPECT_EQ(ping.due(look.nowMs, look.insideCallMs), look.due);
        EXPECT_EQ(ping.withheld(), look.insideCallMs > 500);
    }
}

TEST(WatchdogPing, NoIntervalNoPing)
{
    WatchdogPing ping(0);
    for (int64_t now : {0, 100, 100000})
        EXPECT_FALSE(ping.due(now, 0));
}

TEST(StopExtension, AsksWhileTheStopMovesAtMostOncePerSecondAndNeverForAStuckWait)
{
    const Look looks[] = {
        {0, 0, true},          // the stop begins
        {100, 1, false},       // moved, but within the second
        {1000, 1, true},       // moved since the last request
        {1100, 1, false},      {5000, 1, false}, {60000, 1, false}, // one wait, no progress
        {60100, 2, true},      // the next Close begins
        {61100, 2, false},
    };
    StopExtension extension;
    for (const Look &look : looks) {
        SCOPED_TRACE(look.nowMs);
        EXPECT_EQ(extension.due(look.nowMs, uint64_t(look.insideCallMs)), look.due);
    }
}

// With a stop timeout no request reaches past it: the last asks for what is
// left, and none is sent once it has passed, however the stop moves.
TEST(StopExtension, NeverAsksPastTheStopTimeout)
{
    struct Asked {
        int64_t nowMs;
        uint64_t progress;
        bool due;
        int64_t askedUs;
    };
    const Asked looks[] = {
        {0, 0, true, 10000000},    // 10 s, well within the 25 s
        {1000, 1, true, 10000000},
        {17000, 2, true, 8000000}, // what is left of it
        {17500, 3, false, 0},      // within the second since the last
        {25000, 4, false, 0},      // the timeout has passed
        {40000, 5, false, 0},
    };
    StopExtension extension;
    extension.endAt(25000);
    for (const Asked &look : looks) {
        SCOPED_TRACE(look.nowMs);
        const bool due = extension.due(look.nowMs, look.progress);
        EXPECT_EQ(due, look.due);
        if (due) {
            EXPECT_EQ(extension.askFor(look.nowMs).count(), look.askedUs);
        }
    }
}

TEST(ServiceStatusLine, SaysPluginsThrottlingAndAHoldUp)
{
    EXPECT_EQ(serviceStatusLine(0, false, ""), "0 plugins running, not throttling");
    EXPECT_EQ(serviceStatusLine(1, false, ""), "1 plugin running, not throttling");
    EXPECT_EQ(serviceStatusLine(3, true, "inside Write of plugin a.so ID 0x00000020"),
              "3 plugins running, throttling video, delivery held up inside Write of plugin a.so ID 0x00000020");
    EXPECT_EQ(serviceStatusLine(2, false, "", "plugin s.so refused at Load: load returned -1 error 0 (and 1 more)"),
              "2 plugins running, not throttling, not ready: plugin s.so refused at Load: load returned -1 error 0 "
              "(and 1 more)");
}

} // namespace
