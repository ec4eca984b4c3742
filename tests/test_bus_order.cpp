// test_bus_order.cpp - the order of one poster's messages, end to end: what
// one thread posts reaches a receiver in the order it was posted, whatever
// road each message takes through the core (payload or none, small or large
// copy, stream admission, reply gate, IOCTL or Write), and many posters at
// once each keep their own order.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bus_helpers.h"
#include "core/bus.h"

namespace {

constexpr uint32_t POSTER_ID = 0x81;

// Receives everything through masks 0 and 2, by Write and by IOCTL.
const char *RECEIVER = "id 0x82\nacceptsWrite 1\nmask0 0xFFFFFFFF\nmask2 0xFFFFFFFF\n";
// Takes only mask 3, and is held inside its Write until let go.
const char *HOLDER = "id 0x83\nacceptsWrite 1\nmask3 0xFFFFFFFF\n";

// One message of a pair; label is 1 or 2, carried in the type and, when the
// message has a payload, in its first byte.
struct Road {
    const char *name;
    uint32_t flags;
    uint32_t typeClass;
    std::size_t payloadBytes; // 0: none
    bool opensStream;
    bool reply;
};

// A reply goes to requestId, a request opened for it.
Message messageOn(const Road &road, uint8_t label, std::vector<unsigned char> &payload, uint32_t requestId)
{
    payload.assign(road.payloadBytes, label);
    Message message = makeMessage(POSTER_ID, road.flags, road.typeClass | label,
                                  payload.empty() ? nullptr : payload.data(), uint32_t(payload.size()),
                                  road.reply ? requestId : 0);
    if (road.opensStream)
        message.typeData[MESSAGE_STREAM_OPEN_INDEX] = 1;
    return message;
}

// The label of a call the receiver got for a posted message; 0 for any other
// call (the core's notices, the Open).
uint8_t labelOf(const FixtureCall &call)
{
    if (call.entry == ENTRY_WRITE && wordAt(call.request, offsetof(WriteRequest, sourceId)) == POSTER_ID)
        return uint8_t(wordAt(call.request, offsetof(WriteRequest, type)) & 0xFF);
    if (call.entry == ENTRY_IOCTL && wordAt(call.request, offsetof(IoctlRequest, operation)) == IOCTL_DELIVER_ALL)
        return call.payload != nullptr ? call.payloadBytes[0] : 0;
    return 0;
}

std::vector<uint8_t> labelsReceived(const FixturePlugin &receiver)
{
    std::vector<uint8_t> labels;
    for (const FixtureCall &call : receiver.calls())
        if (uint8_t label = labelOf(call))
            labels.push_back(label);
    return labels;
}

} // namespace

// Two messages posted one after the other by one thread, each pair taking two
// different roads through the core, arrive in posting order. Both are posted
// while delivery is held up, so that they are taken in one round.
TEST(BusOrder, TwoPostsFromOneThreadArriveInPostingOrder)
{
    constexpr std::size_t LARGE = LargeBufferPool::LARGE_BUFFER + 1;
    const Road none{"no payload", FLAG_MASK2, 0, 0, false, false};
    const Road small{"small payload", FLAG_MASK2, 0, 100, false, false};
    const Road large{"large payload", FLAG_MASK2, 0, LARGE, false, false};
    const Road stream{"opening stream message", FLAG_MASK0, TYPE_STREAM_CLASS, 100, true, false};
    const Road ioctl{"IOCTL to all", FLAG_IOCTL_ALL, 0, 100, false, false};
    const Road reply{"reply", FLAG_MASK2, 0, 100, false, true};
    const std::pair<Road, Road> pairs[] = {
        {none, small}, {small, none}, {large, small}, {small, large}, {stream, small},
        {small, stream}, {ioctl, small}, {small, ioctl}, {reply, small}, {small, reply},
    };
    TestHome home;
    FixturePlugin receiver(home.addFixture("receiver.so", RECEIVER), true);
    FixturePlugin holder(home.addFixture("holder.so", HOLDER), true);
    FixturePlugin poster(home.addFixture("poster.so", "id " + std::to_string(POSTER_ID) + "\n"), true);
    RunningCore run(home);
    uint32_t request = 0; // a completed request ID takes no reply again
    for (const auto &[first, second] : pairs) {
        SCOPED_TRACE(std::string(first.name) + " then " + second.name);
        const std::size_t before = labelsReceived(receiver).size();
        ++request;
        if (first.reply || second.reply) {
            ASSERT_EQ(poster.post(makeMessage(0, FLAG_MASK3, 0x00000007, nullptr, 0, request)).status, POST_OK);
        }
        HeldCall gate;
        holder.setHook(ENTRY_WRITE, HeldCall::hold, &gate);
        ASSERT_EQ(poster.post(makeMessage(POSTER_ID, FLAG_MASK3, 0x00000007)).status, POST_OK);
        ASSERT_TRUE(waitUntil([&] { return gate.inside.load(); }));

        std::vector<unsigned char> firstPayload, secondPayload;
        EXPECT_EQ(poster.post(messageOn(first, 1, firstPayload, request)).status, POST_OK);
        EXPECT_EQ(poster.post(messageOn(second, 2, secondPayload, request)).status, POST_OK);
        gate.release();
        ASSERT_TRUE(waitUntil([&] { return labelsReceived(receiver).size() == before + 2; }));
        const std::vector<uint8_t> labels = labelsReceived(receiver);
        EXPECT_EQ(std::vector<uint8_t>(labels.begin() + long(before), labels.end()), (std::vector<uint8_t>{1, 2}));
        holder.setHook(ENTRY_WRITE, nullptr, nullptr);
        if (first.reply || second.reply) {
            ASSERT_EQ(poster.post(makeMessage(0, FLAG_COMPLETE, 0, nullptr, 0, request)).status, POST_OK);
        }
    }
    EXPECT_TRUE(allCopiesFreed(run.core));
}

// Eight threads of one plugin post at once, each its own numbered run of
// messages: the receiver gets every message, and each thread's in its order.
TEST(BusOrder, ManyPostersEachKeepTheirOwnOrder)
{
    constexpr int POSTERS = 8;
    constexpr int EACH = 500;
    TestHome home;
    FixturePlugin receiver(home.addFixture("receiver.so", RECEIVER), true);
    FixturePlugin poster(home.addFixture("poster.so", "id " + std::to_string(POSTER_ID) + "\n"), true);
    RunningCore run(home);
    std::vector<std::thread> threads;
    for (int p = 0; p < POSTERS; ++p)
        threads.emplace_back([&poster, p] {
            for (int n = 0; n < EACH; ++n) {
                const std::string text = std::to_string(p) + ":" + std::to_string(n);
                EXPECT_EQ(poster.post(textMessage(POSTER_ID, FLAG_MASK2, 0x00000001, text)).status, POST_OK);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    // Every message carries a payload, freed once delivered: a cheap look,
    // where reading the receiver's records while it writes them is not.
    const PayloadHeap &heap = run.core.bus().payloads();
    ASSERT_TRUE(waitUntil([&] { return heap.copiesFreed() == heap.copiesMade(); }, 60000));

    // (The core's own notices, such as the throttling state, come from CORE_ID.)
    std::map<int, std::vector<int>> byPoster;
    for (const FixtureCall &call : receiver.callsTo(ENTRY_WRITE)) {
        if (wordAt(call.request, offsetof(WriteRequest, sourceId)) != POSTER_ID)
            continue;
        const std::string text = payloadText(call);
        const std::size_t colon = text.find(':');
        ASSERT_NE(colon, std::string::npos) << text;
        byPoster[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
    }
    std::vector<int> expected(EACH);
    for (int n = 0; n < EACH; ++n)
        expected[n] = n;
    ASSERT_EQ(byPoster.size(), std::size_t(POSTERS));
    for (const auto &[p, numbers] : byPoster)
        EXPECT_EQ(numbers, expected) << "poster " << p;
}
