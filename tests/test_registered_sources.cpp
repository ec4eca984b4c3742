// test_registered_sources.cpp - named sources of a plugin: an ID each, the
// same for the same name, never a loaded plugin's; an admission and a
// statistics row of their own; and a post from an ID that is neither a
// plugin's nor registered still taken, counted as unattributed and said once.
#include <gtest/gtest.h>

#include <string>

#include "bus_helpers.h"
#include "diagnostics/diagnostics.h"

namespace {

constexpr uint32_t A = 0x00210000, UNKNOWN = 0x00990000;
constexpr uint32_t STREAM_TYPE = TYPE_STREAM_CLASS | 0x21;

ZelkPluginStatistics sourceRow(Core &core, uint32_t index)
{
    ZelkPluginStatistics row;
    EXPECT_TRUE(core.fillSourceStatistics(index, row));
    return row;
}

uint64_t unattributedSourced(Core &core)
{
    ZelkStatistics bus;
    core.diagnostics().fillStatistics(bus, nullptr);
    ZelkPluginStatistics row;
    EXPECT_TRUE(core.diagnostics().fillPluginStatistics(bus.pluginCount, row, nullptr));
    return row.postedSourced;
}

// Once the core's notices of its start (unattributed: they are the core's)
// have been delivered.
bool startSettled(Core &core)
{
    return waitUntil([&] {
        return core.bus().statisticsBoard().sampleNumber() >= 2 && core.bus().statistics().queueDepth() == 0;
    });
}

Message streamMessage(uint32_t source, uint8_t open)
{
    Message message = makeMessage(source, FLAG_MASK0, STREAM_TYPE, "frame", 5);
    message.typeData[MESSAGE_STREAM_OPEN_INDEX] = open;
    return message;
}

} // namespace

TEST(RegisteredSources, EachNameGetsAnIdAnAdmissionAndARowOfItsOwn)
{
    TestHome home;
    home.addFixture("a.so", "id 0x00210000\n");
    home.addFixture("c.so", "id 0xFE000001\n"); // the first ID of the range, taken by a plugin
    home.writeFile("core.xml", "<Zelk><Memory Throttling=\"0\"/></Zelk>");
    RunningCore run(home);
    Core &core = run.core;
    ASSERT_TRUE(startSettled(core));

    const uint32_t front = core.registerSource(A, "front");
    const uint32_t back = core.registerSource(A, "back");
    EXPECT_EQ(front, 0xFE000002u) << "an ID a loaded plugin has was given out";
    EXPECT_NE(back, front);
    EXPECT_EQ(core.registerSource(A, "front"), front) << "the same name got another ID";
    struct Refused {
        const char *why;
        uint32_t owner;
        std::string name;
    } refused[] = {
        {"owner not loaded", 0x00770000, "x"},
        {"empty name", A, ""},
        {"control byte", A, "line\nbreak"},
        {"name too long", A, std::string(64, 'n')},
    };
    for (const Refused &r : refused)
        EXPECT_EQ(core.registerSource(r.owner, r.name.c_str()), 0u) << r.why;
    EXPECT_EQ(core.registerSource(A, nullptr), 0u);

    // Each source has its own admission: front's opening admits nothing of back.
    const uint64_t unattributedBefore = unattributedSourced(core);
    EXPECT_EQ(postTo(core, streamMessage(front, 1)).status, POST_OK);
    EXPECT_EQ(postTo(core, streamMessage(front, 0)).status, POST_OK);
    EXPECT_EQ(postTo(core, streamMessage(back, 0)).status, POST_NOT_ADMITTED);
    ASSERT_TRUE(waitUntil([&] { return core.bus().statistics().queueDepth() == 0 && sourceRow(core, 0).postedSourced == 2; }));

    const ZelkPluginStatistics frontRow = sourceRow(core, 0);
    EXPECT_EQ(frontRow.id, front);
    EXPECT_EQ(frontRow.attributed, 1u);
    EXPECT_STREQ(frontRow.name, "front");
    EXPECT_STREQ(frontRow.fileName, "a.so");
    EXPECT_EQ(frontRow.refusedNotAdmitted, 0u);
    const ZelkPluginStatistics backRow = sourceRow(core, 1);
    EXPECT_EQ(backRow.id, back);
    EXPECT_EQ(backRow.postedSourced, 1u); // the refused post
    EXPECT_EQ(backRow.refusedNotAdmitted, 1u);
    EXPECT_EQ(unattributedSourced(core), unattributedBefore) << "a registered source counted as unattributed";
    ZelkPluginStatistics past;
    EXPECT_FALSE(core.fillSourceStatistics(2, past));
}

TEST(RegisteredSources, AnUnknownSourceIsTakenCountedAndSaidOnce)
{
    TestHome home;
    home.addFixture("a.so", "id 0x00210000\n");
    home.writeFile("core.xml", "<Zelk><Memory Throttling=\"0\"/></Zelk>");
    LogCapture log;
    RunningCore run(home);
    Core &core = run.core;
    ASSERT_TRUE(startSettled(core));
    const uint64_t before = unattributedSourced(core);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(postTo(core, makeMessage(UNKNOWN, FLAG_MASK4, 1)).status, POST_OK);
    ASSERT_TRUE(waitUntil([&] { return unattributedSourced(core) == before + 3; }));
    int said = 0;
    for (const auto &record : log.records())
        said += record.second.find("0x00990000") != std::string::npos;
    EXPECT_EQ(said, 1);
    EXPECT_TRUE(log.problems().empty()) << "an unknown source is no error of the server's";
}
