// test_message.cpp - match values, matching rule and message kinds.
#include <gtest/gtest.h>

#include <zelkserver/message.h>
#include "support/test_support.h"

// Checks the pure functions that route and classify a message, each on hand-built values, with no
// core or queue running. A type is first turned into a delivery or request match value, that value
// is then tested against the masks its flags select, and the flags and source id decide the
// message kind. The tests share no state and can run in any order.
TEST(MatchValues, FollowTheTable)
{
    // Only the top byte moves, one bit left for delivery and one bit right for request, while the
    // low 24 bits stay. 0x81000001 gives 0x02000001 because bit 31 drops out, and 0x40800001
    // because bit 24 lands on bit 23.
    struct Row {
        uint32_t type, delivery, request;
    } rows[] = {
        {0x01000010, 0x02000010, 0x00800010}, {0x01000002, 0x02000002, 0x00800002},
        {0x81000001, 0x02000001, 0x40800001}, {0xFF000000, 0xFE000000, 0x7F800000},
        {0x00800000, 0x00800000, 0x00800000},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(deliveryMatchValue(row.type), row.delivery) << std::hex << row.type;
        EXPECT_EQ(requestMatchValue(row.type), row.request) << std::hex << row.type;
    }
}

TEST(Matching, SelectorsMasksAndZeroValue)
{
    uint32_t masks[MASK_COUNT] = {};
    masks[2] = 0x02000010;
    masks[8] = 0xFFFFFFFF;
    EXPECT_TRUE(messageMatchesMasks(FLAG_MASK2, 0x02000010, masks));
    // Sharing a bit is not enough: both hold 0x10, but 0x00800000 is absent from mask 2, and every
    // bit of the value must be in the mask.
    EXPECT_FALSE(messageMatchesMasks(FLAG_MASK2, 0x00800010, masks));
    EXPECT_FALSE(messageMatchesMasks(FLAG_MASK1, 0x02000010, masks)) << "mask 1 is 0";
    EXPECT_TRUE(messageMatchesMasks(FLAG_MASK8, 0x12345678, masks)) << "0x400 selects mask 8";
    EXPECT_TRUE(messageMatchesMasks(FLAG_MASK1, 0, masks)) << "value 0 matches a mask of 0";
    // Value 0 fits any mask, so a false result proves that no mask was selected at all.
    EXPECT_FALSE(messageMatchesMasks(FLAG_IOCTL_OTHERS | FLAG_IOCTL_ALL, 0, masks))
        << "control bits select no mask";
    EXPECT_FALSE(messageMatchesMasks(FLAG_RELEASE | FLAG_COMPLETE | 0xFFFFE000u, 0, masks))
        << "neither do release, completion or unnamed high bits";
    masks[7] = 0x4;
    EXPECT_TRUE(messageMatchesMasks(FLAG_MASK7, 0x4, masks)) << "the highest of the low selectors";
    EXPECT_TRUE(messageMatchesMasks(FLAG_MASK0 | FLAG_MASK1 | FLAG_MASK8, 0x00800010, masks))
        << "mask 8 answers when the lower selected masks do not";
    // Mask 8 held all ones and would match anything; cleared, it leaves mask 7 as the only one
    // containing 0x4.
    masks[8] = 0;
    EXPECT_FALSE(messageMatchesMasks(FLAG_MASK0 | FLAG_IOCTL_OTHERS | FLAG_MASK8, 0x4, masks))
        << "mask 7 is not selected by 0x100 nor by 0x400";
}

TEST(MessageKinds, DecidedInOrder)
{
    // Release wins even with a source, but not once selector bit 0x1 is set; then a nonzero source
    // decides, and completion counts only without source or selector.
    struct Row {
        uint32_t sourceId, flags;
        MessageKind kind;
    } rows[] = {
        {7, 0x200, MESSAGE_RELEASE},     {0, 0x200, MESSAGE_RELEASE},
        {7, 0x201, MESSAGE_SOURCED},     {0, 0x201, MESSAGE_REQUEST},
        {7, 0x1000, MESSAGE_SOURCED},    {0, 0x1000, MESSAGE_COMPLETION},
        {0, 0x1001, MESSAGE_REQUEST},    {0, 0, MESSAGE_REQUEST},
    };
    for (const Row &row : rows) {
        const Message message = makeMessage(row.sourceId, row.flags, 0);
        EXPECT_EQ(messageKind(&message), row.kind) << row.sourceId << " " << std::hex << row.flags;
    }
}

TEST(MessageKinds, PayloadNeedsPointerAndSize)
{
    char byte = 1;
    const Message sizeOnly = makeMessage(1, 0, 0, nullptr, 5);
    const Message pointerOnly = makeMessage(1, 0, 0, &byte, 0);
    const Message both = makeMessage(1, 0, 0, &byte, 1);
    EXPECT_FALSE(carriesPayload(&sizeOnly));
    EXPECT_FALSE(carriesPayload(&pointerOnly));
    EXPECT_TRUE(carriesPayload(&both));
}

TEST(MessageKinds, StreamNeedsMask0AndStreamClass)
{
    Message stream = makeMessage(1, FLAG_MASK0, TYPE_STREAM_CLASS | 5);
    const Message noMask0 = makeMessage(1, FLAG_MASK1, TYPE_STREAM_CLASS);
    const Message noClass = makeMessage(1, FLAG_MASK0, 0x02000000);
    EXPECT_TRUE(isStreamMessage(&stream));
    EXPECT_FALSE(isStreamMessage(&noMask0));
    EXPECT_FALSE(isStreamMessage(&noClass));
    // 2 is nonzero yet opens nothing, so a plain nonzero test would fail here.
    stream.typeData[MESSAGE_STREAM_OPEN_INDEX] = 2;
    EXPECT_FALSE(opensStream(&stream));
    stream.typeData[MESSAGE_STREAM_OPEN_INDEX] = 1;
    EXPECT_TRUE(opensStream(&stream));
}
