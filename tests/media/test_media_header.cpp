// test_media_header.cpp - the media blocks a source builds and a receiver
// reads: what the readers accept, what they refuse.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelkserver/media.h>

namespace {

std::vector<uint8_t> framePayload(const ZelkFrameHeader &header, const std::string &data)
{
    std::vector<uint8_t> payload(header.size + data.size());
    std::memcpy(payload.data(), &header, sizeof header);
    std::memcpy(payload.data() + header.size, data.data(), data.size());
    return payload;
}

} // namespace

TEST(MediaHeader, FrameRoundTripFindsTheDataAtTheHeadersOwnSize)
{
    ZelkFrameHeader header = zelk_frame_header(0x00434101u);
    header.flags = ZELK_FRAME_KEY | ZELK_FRAME_DISCONTINUITY;
    header.dts = 3600;
    header.pts = 7200;
    header.sequence = 41;
    header.dataSize = 5;
    std::vector<uint8_t> packed(sizeof header + 5);
    ASSERT_EQ(zelk_media_pack(packed.data(), packed.size(), &header, sizeof header, "\0\0\0\1e", 5),
              packed.size());
    EXPECT_EQ(zelk_media_pack(packed.data(), packed.size() - 1, &header, sizeof header, "\0\0\0\1e", 5), 0u);

    ZelkFrameHeader read;
    const uint8_t *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(zelk_read_frame(packed.data(), packed.size(), &read, &data, &size), 0);
    EXPECT_EQ(std::memcmp(&read, &header, sizeof header), 0);
    EXPECT_EQ(data, packed.data() + sizeof header);
    EXPECT_EQ(size, 5u);

    // A later version with a longer header: the data still starts at size.
    ZelkFrameHeader longer = header;
    longer.size = sizeof header + 16;
    longer.version = 2;
    longer.dataSize = 3;
    const std::vector<uint8_t> grown = framePayload(longer, "abc");
    ASSERT_EQ(zelk_read_frame(grown.data(), grown.size(), &read, &data, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), "abc");
}

TEST(MediaHeader, EveryVersionFindsItsDataThroughTheOneReader)
{
    const std::string codec = "\0\0\0\1e-frame";
    ZelkFrameHeader header = zelk_frame_header(0x00434101u);
    header.sequence = 9;
    header.dataSize = uint32_t(codec.size());

    // A version 1 source's payload: its 80-byte header, the data right after.
    ZelkFrameHeader first = header;
    first.size = ZELK_FRAME_HEADER_V1_SIZE;
    first.version = 1;
    std::vector<uint8_t> old(ZELK_FRAME_HEADER_V1_SIZE + codec.size());
    std::memcpy(old.data(), &first, ZELK_FRAME_HEADER_V1_SIZE);
    std::memcpy(old.data() + ZELK_FRAME_HEADER_V1_SIZE, codec.data(), codec.size());

    // The data at an address: the payload is the header alone.
    ZelkFrameHeader elsewhere = header;
    elsewhere.flags |= ZELK_FRAME_DATA_AT_ADDRESS;
    elsewhere.dataAddress = uint64_t(uintptr_t(codec.data()));

    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
        const uint8_t *dataAt;
    } cases[] = {
        {"version 1", old, nullptr},
        {"version 2, data behind the header", framePayload(header, codec), nullptr},
        {"version 2, data at its address", framePayload(elsewhere, ""),
         reinterpret_cast<const uint8_t *>(codec.data())},
    };
    for (Case &c : cases) {
        ZelkFrameHeader read;
        const uint8_t *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(zelk_read_frame(c.payload.data(), c.payload.size(), &read, &data, &size), 0) << c.what;
        EXPECT_EQ(read.sequence, 9u) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), codec) << c.what;
        if (c.dataAt != nullptr)
            EXPECT_EQ(data, c.dataAt) << c.what;
        else
            EXPECT_EQ(data, c.payload.data() + read.size) << c.what;
    }
    // A version 1 header has no address: it reads as 0, not as the data's bytes.
    ZelkFrameHeader read;
    const uint8_t *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(zelk_read_frame(old.data(), old.size(), &read, &data, &size), 0);
    EXPECT_EQ(read.dataAddress, 0u);
}

TEST(MediaHeader, MalformedFramesAreRefused)
{
    const ZelkFrameHeader good = zelk_frame_header(7);
    struct Case {
        const char *what;
        uint32_t size;
        uint32_t version;
        uint32_t dataSize;
        size_t payloadBytes;
        uint32_t flags = 0;
        uint64_t dataAddress = 0;
    } cases[] = {
        {"shorter than the size word", uint32_t(sizeof good), 1, 0, 4},
        {"claims a header shorter than version 1's", 40, 1, 0, sizeof good},
        {"claims a header longer than the payload", uint32_t(sizeof good) + 8, 1, 0, sizeof good},
        {"data runs past the payload", uint32_t(sizeof good), 1, 10, sizeof good + 9},
        {"version 0", uint32_t(sizeof good), 0, 0, sizeof good},
        {"data at an address in a version 1 header", ZELK_FRAME_HEADER_V1_SIZE, 1, 4, sizeof good,
         ZELK_FRAME_DATA_AT_ADDRESS, 0x1000},
        {"data at an address, header too short for it", ZELK_FRAME_HEADER_V1_SIZE, 2, 4, sizeof good,
         ZELK_FRAME_DATA_AT_ADDRESS, 0x1000},
        {"data at address 0", uint32_t(sizeof good), 2, 4, sizeof good, ZELK_FRAME_DATA_AT_ADDRESS, 0},
    };
    for (const Case &c : cases) {
        ZelkFrameHeader header = good;
        header.size = c.size;
        header.version = c.version;
        header.dataSize = c.dataSize;
        header.flags = c.flags;
        header.dataAddress = c.dataAddress;
        std::vector<uint8_t> payload(std::max(c.payloadBytes, sizeof header));
        std::memcpy(payload.data(), &header, sizeof header);
        ZelkFrameHeader read;
        const uint8_t *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(zelk_read_frame(payload.data(), c.payloadBytes, &read, &data, &size), -1) << c.what;
    }
    ZelkFrameHeader read;
    const uint8_t *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(zelk_read_frame(nullptr, 100, &read, &data, &size), -1);
}

TEST(MediaHeader, ParametersKeepAShortNameAndRefuseExtradataPastTheEnd)
{
    const std::string longName(100, 'n');
    ZelkStreamParameters parameters = zelk_stream_parameters(9, longName.c_str());
    EXPECT_EQ(std::string(parameters.name), std::string(ZELK_STREAM_NAME_SIZE - 1, 'n'));
    parameters.extradataSize = 4;
    std::vector<uint8_t> payload(sizeof parameters + 4);
    zelk_media_pack(payload.data(), payload.size(), &parameters, sizeof parameters, "SPS!", 4);
    // A sender that forgot the NUL: the reader ends the name itself.
    std::memset(payload.data() + offsetof(ZelkStreamParameters, name), 'x', ZELK_STREAM_NAME_SIZE);

    ZelkStreamParameters read;
    const uint8_t *extradata = nullptr;
    size_t size = 0;
    ASSERT_EQ(zelk_read_parameters(payload.data(), payload.size(), &read, &extradata, &size), 0);
    EXPECT_EQ(std::strlen(read.name), ZELK_STREAM_NAME_SIZE - 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(extradata), size), "SPS!");
    EXPECT_EQ(zelk_read_parameters(payload.data(), payload.size() - 1, &read, &extradata, &size), -1);
}

TEST(MediaHeader, EventKindIsTheWholeLeadingWords)
{
    struct Case {
        const char *line;
        const char *what;
        bool is;
    } cases[] = {
        {"stream lost camera=a reason=end of stream", ZELK_EVENT_STREAM_LOST, true},
        {"stream lost", ZELK_EVENT_STREAM_LOST, true},
        {"stream lostx camera=a", ZELK_EVENT_STREAM_LOST, false},
        {"stream", ZELK_EVENT_STREAM_LOST, false},
        {"stream restored camera=a after=2.0", ZELK_EVENT_STREAM_LOST, false},
        {"segment closed camera=a path=/x y", ZELK_EVENT_SEGMENT_CLOSED, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zelk_event_is(c.line, std::strlen(c.line), c.what) != 0, c.is) << c.line;
}
