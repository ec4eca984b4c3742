// test_bus_routing.cpp - who receives a queued message and how, what the
// delivery blocks carry, and which plugins a request is fanned out to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "bus_helpers.h"
#include "pluginhost/plugin_host.h"

namespace {

constexpr uint32_t A = 0x00060000; // placed first in the table
// STRANGER belongs to no fixture plugin, so a message from it has no receiver that is also its
// source.
constexpr uint32_t B = 0x20, C = 0x30, D = 0x40, STRANGER = 0x99;

// The four plugins differ so that each routing rule has one that passes and one that fails. It has
// to be built before the RunningCore that takes its home, since the core loads the plugins it
// finds there.
struct RoutingHome {
    TestHome home;
    RoutingHome()
    {
        // The mask2 values of A and D share bit 0x10 and differ in one high bit, so a single type
        // can reach one and miss the other, depending on the value it is matched with.
        home.addFixture("a.so", "id 0x00060000\nacceptsWrite 1\nacceptsRead 1\nmask2 0x02000010\n");
        std::string all = "id 0x20\nacceptsWrite 0\n";
        // B's masks 0 to 8 hold every bit, so when B misses a message sent by masks, the cause is
        // its acceptsWrite 0 and not a mask.
        for (int k = 0; k < 9; ++k)
            all += "mask" + std::to_string(k) + " 0xFFFFFFFF\n";
        home.addFixture("b.so", all);
        // C sets no mask2, which leaves it 0: a message flagged for mask 2 reaches C only when its
        // match value is 0.
        home.addFixture("c.so", "id 0x30\nacceptsWrite 1\nmask6 0x02000002\nmask8 0xFFFFFFFF\n");
        home.addFixture("d.so", "id 0x40\nacceptsWrite 1\nacceptsRead 1\nmask2 0x00800010\n");
    }
};

// The table row of the plugin with this ID.
std::size_t rowOf(Core &core, uint32_t id)
{
    PluginTable &table = core.pluginHost().table();
    for (std::size_t row = 0; row < table.size(); ++row)
        if (table[row].info.id == id)
            return row;
    // An unknown ID gives the table's size, one past the last row: fit for comparing and sorting,
    // not for indexing.
    return table.size();
}

// How the plugin received the message carrying text: "W" for Write, "2" or
// "3" for an IOCTL operation, "-" for nothing; "?" when more than once.
std::string howReceived(const FixturePlugin &plugin, const std::string &text)
{
    std::string how;
    // The comma ends the append, and the cast to void only marks the loop variable as used; one W
    // is added per matching call.
    for (const FixtureCall &call : callsCarrying(plugin, ENTRY_WRITE, text))
        how += "W", (void)call;
    for (const FixtureCall &call : callsCarrying(plugin, ENTRY_IOCTL, text))
        how += std::to_string(wordAt(call.request, offsetof(IoctlRequest, operation)));
    // The result is one character whatever happened, so the four plugins' results joined together
    // stay in step with the columns A B C D.
    return how.empty() ? "-" : how.size() == 1 ? how : "?";
}

// The table rows (by index) of the plugins that received the message
// carrying text, in the order the calls were made (one sequence across the
// plugins).
std::vector<std::size_t> receiversInCallOrder(Core &core, std::initializer_list<const FixturePlugin *> plugins,
                                              const std::string &text)
{
    // The sequence stands first in the pair because the sort compares it first; the row only
    // travels along.
    std::vector<std::pair<uint64_t, std::size_t>> calls; // (sequence, row)
    for (const FixturePlugin *plugin : plugins)
        for (int entry : {ENTRY_WRITE, ENTRY_IOCTL})
            for (const FixtureCall &call : callsCarrying(*plugin, entry, text)) {
                // A sequence of 0 would make calls of different plugins impossible to order, so it
                // fails here instead of yielding a meaningless order.
                EXPECT_NE(call.sequence, 0u) << "the fixture copies share no call sequence";
                calls.emplace_back(call.sequence, rowOf(core, plugin->id()));
            }
    std::sort(calls.begin(), calls.end());
    std::vector<std::size_t> rows;
    for (const auto &[sequence, row] : calls)
        rows.push_back(row);
    return rows;
}

// The rows of the plugins A B C D that received something by `how` (one
// character each, "-" for nothing), in table order.
std::vector<std::size_t> receiversInTableOrder(Core &core, const std::string &how)
{
    const uint32_t ids[] = {A, B, C, D};
    std::vector<std::size_t> rows;
    // For "-222" this collects the rows of B, C and D. A "?" counts as one row while the call list
    // holds two or more, so a double delivery fails the order check as well.
    for (std::size_t k = 0; k < how.size() && k < std::size(ids); ++k)
        if (how[k] != '-')
            rows.push_back(rowOf(core, ids[k]));
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

TEST(Routing, FlagsMasksAndAcceptsWriteDecideEachPlugin)
{
    RoutingHome setup;
    RunningCore run(setup.home);
    FixturePlugin a(setup.home.pluginsDir() + "/a.so"), b(setup.home.pluginsDir() + "/b.so"),
        c(setup.home.pluginsDir() + "/c.so"), d(setup.home.pluginsDir() + "/d.so");
    // A has the highest ID of the four yet sits in row 0, so calls made in ID order would not pass
    // for calls made in table order.
    ASSERT_EQ(run.core.pluginHost().table()[0].info.id, A);

    // A mask matches when it holds all bits of the delivery value: 0x02000010 fits A's mask2,
    // while D's 0x00800010 shares only 0x10 with it. One matching mask among those flagged is
    // enough. The IOCTL flags ignore masks, type and acceptsWrite. Where they meet a mask flag, a
    // plugin they cover gets the IOCTL alone, and the source, left out by FLAG_IOCTL_OTHERS, can
    // still get a Write.
    struct Case {
        uint32_t source, flags, type;
        const char *expected; // A B C D
    } cases[] = {
        {A, FLAG_MASK2, 0x01000010, "W---"},        // delivery value 0x02000010: D's mask lacks it
        {STRANGER, FLAG_MASK6, TYPE_TEXT, "--W-"},  // mask 6 only
        {STRANGER, FLAG_MASK2, 0, "W-WW"},          // type 0 matches every mask, even 0
        {STRANGER, FLAG_MASK1, 0x01000010, "----"}, // only B has mask 1, and takes no Write
        {STRANGER, FLAG_MASK8 | FLAG_MASK0, 1, "--W-"},
        {D, FLAG_MASK2, 0, "W-WW"},                 // the same receivers again, whatever the source
        {A, FLAG_IOCTL_OTHERS, 0, "-222"},          // the source gets nothing by its masks
        {B, FLAG_IOCTL_OTHERS, 0, "2-22"},          // the same flags from another source
        {A, FLAG_IOCTL_OTHERS | FLAG_MASK2, 0, "W222"},
        {A, FLAG_IOCTL_OTHERS | FLAG_IOCTL_ALL, 0, "3222"},
        {B, FLAG_IOCTL_OTHERS | FLAG_IOCTL_ALL, 0, "2322"},
        {STRANGER, FLAG_IOCTL_ALL, 0x12345678, "3333"},
        {CORE_ID, FLAG_IOCTL_OTHERS, TYPE_XML_DOCUMENT, "2222"},
    };
    // Plugin a posts every case; the source that routing looks at is the message's own sourceId,
    // as the cases from B show.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string text = "case-" + std::to_string(i);
        const Message message = textMessage(cases[i].source, cases[i].flags, cases[i].type, text);
        ASSERT_EQ(a.post(message).status, POST_OK);
    }
    // A "-" is a call that never comes and cannot be waited for. The fence is posted last by the
    // same thread and goes to all four, so once a plugin has it, the earlier cases have passed
    // that plugin too.
    ASSERT_EQ(a.post(textMessage(STRANGER, FLAG_IOCTL_ALL, 0, "fence")).status, POST_OK);
    for (const FixturePlugin *plugin : {&a, &b, &c, &d})
        ASSERT_TRUE(waitUntil([&] { return !callsCarrying(*plugin, ENTRY_IOCTL, "fence").empty(); }));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string text = "case-" + std::to_string(i);
        const std::string got =
            howReceived(a, text) + howReceived(b, text) + howReceived(c, text) + howReceived(d, text);
        EXPECT_EQ(got, cases[i].expected) << "case " << i << " flags 0x" << std::hex << cases[i].flags;
        // The expected order is built from what was received, not from the case's expected string,
        // so a wrong receiver and a wrong order show up as separate failures.
        EXPECT_EQ(receiversInCallOrder(run.core, {&a, &b, &c, &d}, text), receiversInTableOrder(run.core, got))
            << "case " << i << ": receivers not called in table order";
    }
}

TEST(Routing, DeliveryBlocksCarryTheMessageUnchanged)
{
    RoutingHome setup;
    RunningCore run(setup.home);
    FixturePlugin a(setup.home.pluginsDir() + "/a.so"), b(setup.home.pluginsDir() + "/b.so");

    const std::string text = "body";
    // With both flags, one message takes both ways: A, the source, gets it by mask 2 as a Write,
    // and B gets it as IOCTL operation 2.
    Message posted = textMessage(A, FLAG_MASK2 | FLAG_IOCTL_OTHERS, 0x01000010, text, 0);
    // The bytes run 1, 8, 15 and so on, so a copy shifted by one byte or cut short does not
    // compare equal.
    for (unsigned i = 0; i < MESSAGE_TYPE_DATA_SIZE; ++i)
        posted.typeData[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(a.post(posted).status, POST_OK);
    ASSERT_TRUE(waitUntil([&] { return !callsCarrying(a, ENTRY_WRITE, text).empty(); }));
    ASSERT_TRUE(waitUntil([&] { return !callsCarrying(b, ENTRY_IOCTL, text).empty(); }));

    const FixtureCall write = callsCarrying(a, ENTRY_WRITE, text).front();
    EXPECT_EQ(wordAt(write.request, 0), sizeof(WriteRequest));
    EXPECT_EQ(wordAt(write.request, 4), 1u);
    EXPECT_EQ(wordAt(write.request, 8), 0u);
    // Write is called by the delivering thread, so the flag is 0, where a Read on a call thread of
    // its own sees 1.
    EXPECT_EQ(write.request[offsetof(WriteRequest, onCallThread)], 0);
    EXPECT_EQ(wordAt(write.request, offsetof(WriteRequest, payloadSize)), text.size());
    EXPECT_NE(write.payload, static_cast<const void *>(text.data())) << "the bus's own copy";
    const size_t from = offsetof(Message, sourceId);
    // One comparison covers all bytes from sourceId to the end of Message, which requires
    // WriteRequest to lay out these fields in the same way. The payload pointer is checked apart,
    // as it differs on purpose.
    EXPECT_EQ(std::memcmp(write.request + offsetof(WriteRequest, sourceId),
                          reinterpret_cast<const uint8_t *>(&posted) + from, sizeof(Message) - from),
              0)
        << "source, request, flags, type and typeData unchanged";
    // The plugin sees the type as posted; 0x02000010, the value used to match masks, stays inside
    // the routing.
    EXPECT_EQ(wordAt(write.request, offsetof(WriteRequest, type)), 0x01000010u);
    EXPECT_EQ(wordAt(write.response, 0), sizeof(WriteResponse));
    EXPECT_EQ(wordAt(write.response, 4), 1u);
    EXPECT_EQ(wordAt(write.response, offsetof(WriteResponse, retain)), 0u);

    const FixtureCall ioctl = callsCarrying(b, ENTRY_IOCTL, text).front();
    // Operation 2 has sizeof(IoctlRequest) - 12 in its fourth word, where the payload-less
    // operation 1 has 8.
    const uint32_t request[] = {sizeof(IoctlRequest), 1, 2, sizeof(IoctlRequest) - 12, 1, uint32_t(text.size())};
    const uint32_t response[] = {sizeof(IoctlResponse), 1, 2, 0, 0, 8, 1};
    for (size_t i = 0; i < std::size(request); ++i)
        EXPECT_EQ(wordAt(ioctl.request, 4 * i), request[i]) << "request word " << i;
    for (size_t i = 0; i < std::size(response); ++i)
        EXPECT_EQ(wordAt(ioctl.response, 4 * i), response[i]) << "response word " << i;
    EXPECT_EQ(ioctl.payload, write.payload) << "every receiver gets the one shared copy";
}

TEST(Routing, HalfGivenPayloadsTravelAsNone)
{
    RoutingHome setup;
    RunningCore run(setup.home);
    FixturePlugin a(setup.home.pluginsDir() + "/a.so");
    const char bytes[] = "xyz";
    struct Case {
        const void *payload;
        // Unlike here, a request's Read given a pointer with size 0 still gets a copy of its own.
        uint32_t size;
    } cases[] = {{bytes, 0}, {nullptr, 3}, {nullptr, 0}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        Message message = makeMessage(STRANGER, FLAG_MASK2, 0, cases[i].payload, cases[i].size);
        // Without a payload there is no text to find these messages by, so the first typeData byte
        // marks them 0xA0, 0xA1 and 0xA2.
        message.typeData[0] = uint8_t(0xA0 + i);
        ASSERT_EQ(a.post(message).status, POST_OK);
    }
    ASSERT_TRUE(waitUntil([&] {
        size_t marked = 0;
        // The comparison adds 1 for a marked call and 0 for any other Write the plugin may have
        // received.
        for (const FixtureCall &call : a.callsTo(ENTRY_WRITE))
            marked += call.request[offsetof(WriteRequest, typeData)] >= 0xA0;
        return marked == std::size(cases);
    }));
    for (const FixtureCall &call : a.callsTo(ENTRY_WRITE)) {
        if (call.request[offsetof(WriteRequest, typeData)] < 0xA0)
            continue;
        EXPECT_EQ(call.payload, nullptr);
        EXPECT_EQ(call.payloadSize, 0u);
    }
}

TEST(Routing, RequestsFanOutByTheirOwnMatchValue)
{
    RoutingHome setup;
    RunningCore run(setup.home);
    FixturePlugin a(setup.home.pluginsDir() + "/a.so"), d(setup.home.pluginsDir() + "/d.so");
    // Counting by request ID keeps out the start-up Read, which carries ID 0.
    auto readsOf = [](const FixturePlugin &plugin, uint32_t requestId) {
        size_t found = 0;
        for (const FixtureCall &call : plugin.callsTo(ENTRY_READ))
            found += wordAt(call.request, offsetof(ReadRequest, requestId)) == requestId;
        return found;
    };
    // Type 0x01000010 fans out with value 0x00800010: D's mask, not A's.
    ASSERT_EQ(a.post(makeMessage(0, FLAG_MASK2, 0x01000010, nullptr, 0, 0x77)).status, POST_OK);
    // Source 0 with a request ID makes this a request. Type 0 gives match value 0, which fits both
    // A and D; B and C do not set acceptsRead.
    ASSERT_EQ(a.post(makeMessage(0, FLAG_MASK2, 0, nullptr, 0, 0x78)).status, POST_OK);
    ASSERT_TRUE(waitUntil([&] { return readsOf(d, 0x77) == 1 && readsOf(d, 0x78) == 1 && readsOf(a, 0x78) == 1; }));
    // A's Read for 0x78 shows that A does take requests, so having none for 0x77 comes from its
    // mask.
    EXPECT_EQ(readsOf(a, 0x77), 0u);
    // Requests are never queued for Write.
    EXPECT_TRUE(a.callsTo(ENTRY_WRITE).empty());
}
