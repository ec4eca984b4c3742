// test_bus_admissions.cpp - per-source accounting of stream messages.
#include <gtest/gtest.h>

#include "bus_helpers.h"
#include "core/bus.h"
#include "supervision/supervision.h"

namespace {

constexpr uint32_t SOURCE = 0x1234;
constexpr uint32_t STREAM_TYPE = TYPE_STREAM_CLASS | 0x21;

Message streamMessage(uint8_t streamOpen, uint32_t source = SOURCE, uint32_t requestId = 0)
{
    Message message = makeMessage(source, FLAG_MASK0, STREAM_TYPE, "frame", 5, requestId);
    message.typeData[MESSAGE_STREAM_OPEN_INDEX] = streamOpen;
    return message;
}

int32_t post(Core &core, const Message &message)
{
    return postTo(core, message).status;
}

void *failingAllocate(std::size_t)
{
    return nullptr;
}

// A core that is never started: posts are accounted and queued; the stop
// frees what is queued.
struct IdleCore {
    TestHome home;
    Core core{home.exeFileName()};
    ~IdleCore() { core.Stop(); }
};

} // namespace

TEST(Admissions, LimitSequenceAndReopening)
{
    IdleCore idle;
    Core &core = idle.core;
    EXPECT_EQ(post(core, streamMessage(0)), POST_NOT_ADMITTED);
    EXPECT_EQ(post(core, streamMessage(2)), POST_NOT_ADMITTED) << "only exactly 1 opens";
    EXPECT_EQ(post(core, streamMessage(2)), POST_NOT_ADMITTED);

    EXPECT_EQ(post(core, streamMessage(1)), POST_OK);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(post(core, streamMessage(0)), POST_OK) << i;
    EXPECT_EQ(post(core, streamMessage(1)), POST_OK) << "reopening restarts the count";
    for (int i = 0; i < 766; ++i)
        ASSERT_EQ(post(core, streamMessage(0)), POST_OK) << i;
    EXPECT_EQ(post(core, streamMessage(0)), POST_ADMISSION_LIMIT) << "the 767th";
    EXPECT_EQ(post(core, streamMessage(0)), POST_NOT_ADMITTED) << "the 768th";
    EXPECT_EQ(post(core, streamMessage(1)), POST_OK) << "an opening opens again";
    EXPECT_EQ(post(core, streamMessage(0)), POST_OK);
}

TEST(Admissions, OnlyStreamMessagesAreAccountedPerSource)
{
    IdleCore idle;
    Core &core = idle.core;
    // FLAG_MASK0 without the stream class bit, and the bit without FLAG_MASK0.
    EXPECT_EQ(post(core, makeMessage(SOURCE, FLAG_MASK0, 0x00000021)), POST_OK);
    EXPECT_EQ(post(core, makeMessage(SOURCE, FLAG_MASK1, STREAM_TYPE)), POST_OK);
    // Core notices are never stream messages.
    EXPECT_EQ(post(core, makeMessage(CORE_ID, FLAG_MASK6, TYPE_TEXT)), POST_OK);

    EXPECT_EQ(post(core, streamMessage(1, 0x1)), POST_OK);
    EXPECT_EQ(post(core, streamMessage(0, 0x2)), POST_NOT_ADMITTED) << "admissions are per source";
    EXPECT_EQ(post(core, streamMessage(0, 0x1)), POST_OK);
}

TEST(Admissions, RefusalsAfterCountingCloseOrKeepTheAdmission)
{
    IdleCore idle;
    Core &core = idle.core;

    // Throttled: even an opening message closes the admission again.
    EXPECT_EQ(post(core, streamMessage(1)), POST_OK);
    core.supervision().throttling().setThrottling(true);
    EXPECT_EQ(post(core, streamMessage(0)), POST_THROTTLED);
    EXPECT_EQ(post(core, streamMessage(1)), POST_THROTTLED);
    core.supervision().throttling().setThrottling(false);
    EXPECT_EQ(post(core, streamMessage(0)), POST_NOT_ADMITTED);

    // No memory for the copy: the counted admission is closed.
    EXPECT_EQ(post(core, streamMessage(1)), POST_OK);
    core.bus().payloads().allocate = &failingAllocate;
    EXPECT_EQ(post(core, streamMessage(0)), POST_NO_MEMORY);
    core.bus().payloads().allocate = &std::malloc;
    EXPECT_EQ(post(core, streamMessage(0)), POST_NOT_ADMITTED);

    // A reply that is refused was still counted.
    EXPECT_EQ(post(core, streamMessage(1)), POST_OK);
    for (int i = 0; i < 766; ++i)
        ASSERT_EQ(post(core, streamMessage(0, SOURCE, 0x55)), POST_NO_REQUEST) << i;
    EXPECT_EQ(post(core, streamMessage(0)), POST_ADMISSION_LIMIT);
    // Refused replies gave their copies back; the stop frees what is queued.
    core.Stop();
    EXPECT_EQ(core.bus().payloads().copiesMade(), core.bus().payloads().copiesFreed());
}
