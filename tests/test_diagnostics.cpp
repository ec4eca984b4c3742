// test_diagnostics.cpp - what the core tells an operator: a failed Open, the
// payloads plugins still keep at stop, the statistics block, the watchdog on
// a blocked delivery call, the stop's waits and a reply held up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <thread>

#include "bus_helpers.h"
#include "core/bus.h"
#include "diagnostics/watchdog.h"
#include "pluginhost/plugin_host.h"

namespace {

// Writes only: mask 3, which none of the core's own notices uses.
std::string writerConfig(uint32_t id, const std::string &more = "")
{
    return "id " + std::to_string(id) + "\nacceptsWrite 1\nmask3 0xFFFFFFFF\n" + more;
}

Message forWriters(const std::string &text, uint32_t requestId = 0)
{
    return textMessage(0x99, FLAG_MASK3, 0x00000001, text, requestId);
}

// Index of the first record of this level containing text, or -1.
int recordIndex(const LogCapture &log, wxLogLevel level, const std::string &text)
{
    const auto records = log.records();
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].first == level && records[i].second.find(text) != std::string::npos)
            return int(i);
    return -1;
}

// The names of this process's threads.
std::set<std::string> threadNames()
{
    std::set<std::string> names;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *task = readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name))
                names.insert(name);
        }
        closedir(tasks);
    }
    return names;
}

// Sleeps inside the hooked call when its payload reads "block".
void sleepOnBlock(void *request, void *, void *user)
{
    auto *write = static_cast<WriteRequest *>(request);
    if (write->payloadSize == 5 && std::memcmp(write->payload, "block", 5) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int *>(user)));
}

// Keeps every payload given to Write (and only those: not the IOCTL ones).
void keepWrites(void *, void *response, void *)
{
    static_cast<WriteResponse *>(response)->retain = 1;
}

void sleepInClose(void *, void *, void *user)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int *>(user)));
}

} // namespace

// The bus's part of the statistics block: six lines in their order, the
// refusals "none" while nothing was refused, throttling as "on" or "off".
TEST(Diagnostics, StatisticsBlockLinesInOrderWithNothingRefused)
{
    TestHome home;
    LogCapture log;
    home.addFixture("clean.so", writerConfig(0x11));
    RunningCore run(home);

    run.core.reportStatistics();
    std::vector<std::string> lines;
    for (const auto &[level, text] : log.records())
        if (level == wxLOG_Message && text.rfind("statistics: ", 0) == 0)
            lines.push_back(text);
    const char *const starts[] = {"statistics: uptime ", "statistics: posted ", "statistics: delivered ",
                                  "statistics: payload bytes copied ", "statistics: stream admissions open ",
                                  "statistics: throttling off, allocated ",
                                  "statistics: plugin clean.so ID 0x00000011: Write 0, IOCTL "};
    ASSERT_EQ(lines.size(), std::size(starts)) << ::testing::PrintToString(lines);
    for (std::size_t k = 0; k < lines.size(); ++k)
        EXPECT_EQ(lines[k].rfind(starts[k], 0), 0u) << lines[k];
    EXPECT_NE(lines[1].find(" requests; refused none"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" (sampled every 100 ms)"), std::string::npos) << lines[2];
    EXPECT_NE(lines[5].find(" bytes, threshold "), std::string::npos) << lines[5];
    run.stop();
}

// A failed Open is a warning; at stop each plugin that still keeps payloads
// after its Close is named with their count and bytes; the statistics show
// the plugin's deliveries, what it keeps and the refusals by status.
TEST(Diagnostics, FailedOpenKeptPayloadsAndStatisticsAreReported)
{
    TestHome home;
    LogCapture log;
    FixturePlugin keeper(home.addFixture("keeper.so", writerConfig(0x10, "openResult -3\n")), true);
    keeper.setHook(ENTRY_WRITE, keepWrites, nullptr);
    home.addFixture("clean.so", writerConfig(0x11));
    RunningCore run(home);
    FixturePlugin clean(home.pluginsDir() + "/clean.so");
    EXPECT_TRUE(log.contains(wxLOG_Warning, "plugin keeper.so ID 0x00000010 Open returned -3"));

    EXPECT_EQ(postTo(run.core, forWriters(std::string(10, 'a'))).status, POST_OK);
    EXPECT_EQ(postTo(run.core, forWriters(std::string(20, 'b'))).status, POST_OK);
    Message stream = blankMessage(0x99, FLAG_MASK0, TYPE_STREAM_CLASS | 1u);
    EXPECT_EQ(postTo(run.core, stream).status, POST_NOT_ADMITTED);
    ASSERT_TRUE(waitUntil([&] { return clean.callsTo(ENTRY_WRITE).size() == 2; }));

    run.core.reportStatistics();
    EXPECT_GE(recordIndex(log, wxLOG_Message, "statistics: plugin keeper.so ID 0x00000010: Write 2, "
                                              "IOCTL "), 0);
    EXPECT_GE(recordIndex(log, wxLOG_Message, ", keeps 2 (30 bytes), "), 0);
    EXPECT_GE(recordIndex(log, wxLOG_Message, "statistics: plugin clean.so ID 0x00000011: Write 2, "), 0);
    EXPECT_GE(recordIndex(log, wxLOG_Message, "; payloads held 2 (30 bytes)"), 0);
    EXPECT_GE(recordIndex(log, wxLOG_Message, "; refused 1 status 3"), 0);
    EXPECT_GE(recordIndex(log, wxLOG_Message, "statistics: delivered "), 0);

    run.stop();
    EXPECT_TRUE(log.contains(wxLOG_Warning,
                             "plugin keeper.so ID 0x00000010 still keeps 2 payloads (30 bytes) after its Close"));
    for (const auto &[level, text] : log.problems())
        EXPECT_EQ(text.find("clean.so"), std::string::npos) << text;
    // What the plugin kept is never freed by the core: the test lets go.
    for (const FixtureCall &call : keeper.callsTo(ENTRY_WRITE))
        std::free(const_cast<void *>(call.payload));
}

// A Write that blocks the delivery thread for 6 s is named within 6 s, with
// its plugin, ID and entry point, and its return is logged with the time.
// The core's threads carry their names meanwhile.
TEST(Watchdog, NamesABlockedWriteAndItsReturn)
{
    TestHome home;
    LogCapture log;
    int blockMs = 6000;
    const std::string path = home.addFixture("slow.so", writerConfig(0x20));
    FixturePlugin slow(path, true);
    slow.setHook(ENTRY_WRITE, sleepOnBlock, &blockMs);
    RunningCore run(home);

    ASSERT_EQ(postTo(run.core, forWriters("block")).status, POST_OK);
    const std::string warning = "plugin slow.so ID 0x00000020 inside Write for 5 s";
    ASSERT_TRUE(waitUntil([&] { return recordIndex(log, wxLOG_Warning, warning) >= 0; }, 8000));
    // Warned while the call was still inside: the warning comes before the
    // return line (checked below), so no clock is needed here.
    const std::set<std::string> names = threadNames();
    EXPECT_EQ(names.count("zelk delivery"), 1u);
    EXPECT_EQ(names.count("zelk scheduler"), 1u);

    const std::string returned = "plugin slow.so ID 0x00000020 returned from Write after ";
    ASSERT_TRUE(waitUntil([&] { return recordIndex(log, wxLOG_Warning, returned) >= 0; }, 5000));
    EXPECT_LT(recordIndex(log, wxLOG_Warning, warning), recordIndex(log, wxLOG_Warning, returned));
    EXPECT_EQ(recordIndex(log, wxLOG_Warning, "inside Write for 10 s"), -1);
}

// A Close that takes 6 s: the stop says after 5 s what it is waiting for.
TEST(Watchdog, StopSaysWhatItWaitsFor)
{
    TestHome home;
    LogCapture log;
    int closeMs = 6000;
    const std::string path = home.addFixture("lazy.so", writerConfig(0x21));
    FixturePlugin lazy(path, true);
    lazy.setHook(ENTRY_CLOSE, sleepInClose, &closeMs);
    RunningCore run(home);
    run.stop();
    EXPECT_TRUE(log.contains(wxLOG_Warning, "stop waiting 5 s for Close of plugin lazy.so"));
}

// A reply that waits 5 s for the previous reply of its request names itself
// and the plugin that keeps the previous reply; the statistics count it.
TEST(Watchdog, ReplyHeldUpByAKeptReplyIsNamed)
{
    TestHome home;
    LogCapture log;
    FixturePlugin holder(home.addFixture("holder.so", writerConfig(0x30)), true);
    holder.setHook(ENTRY_WRITE, keepWrites, nullptr);
    home.addFixture("replier.so", "id 0x40\n");
    RunningCore run(home);
    FixturePlugin replier(home.pluginsDir() + "/replier.so");

    constexpr uint32_t REQUEST = 77;
    EXPECT_EQ(postTo(run.core, makeMessage(0, FLAG_MASK3, 0x00000001, nullptr, 0, REQUEST)).status, POST_OK);
    const std::string first = "first reply", second = "second reply";
    EXPECT_EQ(replier.post(textMessage(0x40, FLAG_MASK3, 1, first, REQUEST)).status, POST_OK);
    ASSERT_TRUE(waitUntil([&] { return holder.callsTo(ENTRY_WRITE).size() == 1; }));

    std::atomic<int32_t> secondStatus{-100};
    std::thread blocked([&] {
        secondStatus = replier.post(textMessage(0x40, FLAG_MASK3, 1, second, REQUEST)).status;
    });
    const std::string warning = "plugin replier.so ID 0x00000040: reply to request 77 waits 5 s for the "
                                "previous reply, held by plugin holder.so ID 0x00000030";
    EXPECT_TRUE(waitUntil([&] { return log.contains(wxLOG_Warning, warning); }, 8000));
    run.core.reportStatistics();
    EXPECT_GE(recordIndex(log, wxLOG_Message, "; requests open 1, replies waiting 1"), 0);

    const void *kept = holder.callsTo(ENTRY_WRITE)[0].payload;
    EXPECT_EQ(holder.post(releaseOf(const_cast<void *>(kept), 0x30)).status, POST_OK);
    blocked.join();
    EXPECT_EQ(secondStatus.load(), POST_OK);
    ASSERT_TRUE(waitUntil([&] { return holder.callsTo(ENTRY_WRITE).size() == 2; }));
    EXPECT_EQ(holder.post(releaseOf(const_cast<void *>(holder.callsTo(ENTRY_WRITE)[1].payload), 0x30)).status,
              POST_OK);
    EXPECT_EQ(postTo(run.core, makeMessage(0, FLAG_COMPLETE, 0, nullptr, 0, REQUEST)).status, POST_OK);
    EXPECT_TRUE(allCopiesFreed(run.core));
}

namespace {

// The seconds of each "inside Write for N s" warning, in order.
std::vector<long> hangWarningSeconds(const LogCapture &log)
{
    std::vector<long> seconds;
    const std::string marker = " inside Write for ";
    for (const auto &[level, text] : log.records()) {
        const std::size_t at = text.find(marker);
        if (level == wxLOG_Warning && at != std::string::npos)
            seconds.push_back(std::strtol(text.c_str() + at + marker.size(), nullptr, 10));
    }
    return seconds;
}

} // namespace

// The watchdog, on a clock the test moves on in scheduler cycles of 100 ms
// while a Write is held inside: a call inside for 46 s is warned about at 5,
// 10, 20 and 40 s, and its return is said once; a call of 300 ms is never
// warned about, and its return is not said either.
TEST(Watchdog, WarnsAtDoublingTimesAndSaysOnlyAWarnedCallsReturn)
{
    struct Case {
        int64_t insideMs;
        std::vector<long> warnings;
        const char *returned; // the return line, or null for none
    } cases[] = {
        {46000, {5, 10, 20, 40}, "plugin held.so ID 0x00000022 returned from Write after about 46100 ms"},
        {300, {}, nullptr},
    };
    constexpr int64_t CYCLE_MS = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.insideMs);
        TestHome home;
        LogCapture log;
        HeldCall held;
        FixturePlugin plugin(home.addFixture("held.so", writerConfig(0x22)), true);
        plugin.setHook(ENTRY_WRITE, HeldCall::hold, &held);
        Core core(home.exeFileName());
        core.LoadPlugins();
        ASSERT_EQ(postTo(core, forWriters("held")).status, POST_OK);
        std::thread delivering([&core] { core.deliverQueued(); });
        ASSERT_TRUE(waitUntil([&] { return held.inside.load(); }));

        int64_t now = 1000000;
        Watchdog watchdog(core.pluginHost(), core.bus().currentCall(), core.bus().statisticsBoard(),
                          ServerOptions{}.hangThreshold, [&now] { return now; });
        for (int64_t inside = 0; inside <= c.insideMs; inside += CYCLE_MS, now += CYCLE_MS)
            watchdog.watchDelivery();
        EXPECT_EQ(hangWarningSeconds(log), c.warnings);
        held.release();
        delivering.join();
        watchdog.watchDelivery();
        watchdog.watchDelivery();

        std::vector<std::string> returnLines;
        for (const auto &[level, text] : log.records())
            if (text.find(" returned from ") != std::string::npos)
                returnLines.push_back(text);
        if (c.returned != nullptr)
            EXPECT_EQ(returnLines, std::vector<std::string>{c.returned});
        else
            EXPECT_TRUE(returnLines.empty()) << returnLines.front();
        core.ClosePlugins();
        core.UnloadPlugins();
    }
}
