// test_packet_frames.cpp - the camera's frames posted with their demuxer
// packets (no copy) through a real core: what a receiver reads, when each
// packet is released, and what a refusal leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include <zelkserver/media.h>
#include <zelkserver/zero_copy.h>

#include "bus_helpers.h"
#include "packet_frames.h"
#include "supervision/supervision.h"

using namespace std::string_literals;

namespace {

constexpr uint32_t CAMERA = 0x00434101u;
constexpr uint32_t RECEIVER = 0x52;

// The plugin code takes the server's zero-copy calls where it finds them
// (weakly); this reference links the core's into the test, as the server
// executable exports them.
auto *const volatile serverPostExternal = &zelkserver_post_external;

// A packet as libavformat returns one: reference counted, its own bytes.
AVPacket *packetOf(const std::string &bytes)
{
    AVPacket *packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, int(bytes.size())) != 0)
        return nullptr;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    return packet;
}

ZelkFrameHeader headerOf(uint64_t sequence, size_t size)
{
    ZelkFrameHeader header = zelk_frame_header(CAMERA);
    header.dts = header.pts = int64_t(sequence) * 3600;
    header.sequence = sequence;
    header.dataSize = uint32_t(size);
    return header;
}

// The frames a receiver read in its Write, through the one reader. With
// holdFirst, the Write of the first frame waits inside until let go, so
// that the frame stays on the bus meanwhile.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> data;
    std::vector<bool> behindHeader; // the data right after the header in the payload
    bool holdFirst = false;
    bool holding = false;

    static void write(void *request, void *response, void *user)
    {
        const auto *write = static_cast<const WriteRequest *>(request);
        if (write->type != ZELK_TYPE_MEDIA_FRAME)
            return;
        auto *self = static_cast<Seen *>(user);
        ZelkFrameHeader header;
        const uint8_t *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(zelk_read_frame(write->payload, write->payloadSize, &header, &data, &size), 0);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->data.emplace_back(reinterpret_cast<const char *>(data), size);
        self->behindHeader.push_back(data == static_cast<const uint8_t *>(write->payload) + header.size);
        static_cast<WriteResponse *>(response)->retain = 0;
        if (self->holdFirst) {
            self->holding = true;
            self->changed.notify_all();
            self->changed.wait(lock, [self] { return !self->holdFirst; });
            self->holding = false;
        }
    }
    void waitUntilHolding()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return holding; });
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdFirst = false;
        changed.notify_all();
    }
};

// A running core with one receiver of frames.
struct Receiving {
    TestHome home;
    std::unique_ptr<RunningCore> run;
    std::unique_ptr<FixturePlugin> receiver;
    Seen seen;

    Receiving()
    {
        home.addFixture("receiver.so", "id " + std::to_string(RECEIVER) + "\nacceptsWrite 1\nmask0 0x02000800\n");
        run = std::make_unique<RunningCore>(home);
        receiver = std::make_unique<FixturePlugin>(home.pluginsDir() + "/receiver.so");
        receiver->setHook(ENTRY_WRITE, &Seen::write, &seen);
    }
    Core &core() { return run->core; }
};

} // namespace

// Each packet's own bytes reach the receiver, read where the header says
// (not behind it), with no copy; a packet that was not reference counted
// gets a reference of its own. Every one is released once, by the stop at
// the latest, and never before the receiver has read it.
TEST(PacketFrames, AReceiverReadsEachPacketsOwnDataAndEachIsReleasedOnce)
{
    Receiving receiving;
    const PacketFrameCounts before = packetFrameCounts();
    ASSERT_NE(serverPostExternal, nullptr);
    const std::vector<std::string> frames = {"\0\0\0\1key frame"s + std::string(4000, 'k'), "\0\0\0\1p1"s, "p2"};
    AdmissionKeeper admission;
    std::vector<uint8_t> scratch;
    for (size_t k = 0; k < frames.size(); ++k) {
        AVPacket *packet = packetOf(frames[k]);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(postPacketFrame(&PostFunction, admission, headerOf(k, frames[k].size()), packet, scratch), POST_OK);
        EXPECT_EQ(packet->data, nullptr) << "the packet's reference went to the bus";
        av_packet_free(&packet);
    }
    // Not reference counted: the demuxer's buffer is only lent until its next read.
    std::string lent = "\0\0\0\1lent"s;
    AVPacket *borrowed = av_packet_alloc();
    borrowed->data = reinterpret_cast<uint8_t *>(lent.data());
    borrowed->size = int(lent.size());
    EXPECT_EQ(postPacketFrame(&PostFunction, admission, headerOf(frames.size(), lent.size()), borrowed, scratch),
              POST_OK);
    lent.assign(lent.size(), 'x'); // the demuxer reads the next packet into it
    av_packet_free(&borrowed);
    receiving.run->stop();

    std::vector<std::string> expected = frames;
    expected.push_back("\0\0\0\1lent"s);
    EXPECT_EQ(receiving.seen.data, expected);
    EXPECT_EQ(receiving.seen.behindHeader, std::vector<bool>(expected.size(), false)) << "read where it is, not copied";
    const PacketFrameCounts after = packetFrameCounts();
    EXPECT_EQ(after.posted - before.posted, expected.size());
    EXPECT_EQ(after.released - before.released, expected.size());
}

// A refused post releases nothing and leaves nothing on the bus (the
// packet is freed by the camera, which the sanitizer trees check); the
// admission opens again on the next frame. A block the bus cannot take
// externally (its address is out already) goes by a copy with the data
// behind its header, and nothing is released twice.
TEST(PacketFrames, ARefusalLosesNothingAndABlockTheBusCannotTakeGoesByCopy)
{
    ASSERT_NE(serverPostExternal, nullptr);
    Receiving receiving;
    Core &core = receiving.core();
    auto &throttling = core.supervision().throttling();
    const PacketFrameCounts before = packetFrameCounts();
    AdmissionKeeper admission;
    std::vector<uint8_t> scratch;

    throttling.setThrottling(true);
    AVPacket *packet = packetOf("\0\0\0\1refused"s);
    EXPECT_EQ(postPacketFrame(&PostFunction, admission, headerOf(0, 12), packet, scratch), POST_THROTTLED);
    av_packet_free(&packet);
    EXPECT_EQ(core.bus().payloads().externalsOut(), 0u);
    EXPECT_EQ(packetFrameCounts().posted, before.posted);
    EXPECT_TRUE(admission.mustOpen());
    throttling.setThrottling(false);

    // One block posted again while the receiver still reads it: the second
    // post goes as a copy.
    struct Release {
        std::atomic<int> calls{0};
        static void run(void *self) { ++static_cast<Release *>(self)->calls; }
    } release;
    const std::string data = "\0\0\0\1same block"s;
    ZelkFrameHeader block = headerOf(1, data.size());
    block.flags |= ZELK_FRAME_DATA_AT_ADDRESS;
    block.dataAddress = uint64_t(uintptr_t(data.data()));
    receiving.seen.holdFirst = true;
    bool handedOver = false;
    EXPECT_EQ(postFrameAtAddress(&PostFunction, admission, block, &Release::run, &release, scratch, handedOver),
              POST_OK);
    EXPECT_TRUE(handedOver);
    receiving.seen.waitUntilHolding();
    EXPECT_EQ(postFrameAtAddress(&PostFunction, admission, block, &Release::run, &release, scratch, handedOver),
              POST_OK);
    EXPECT_FALSE(handedOver);
    EXPECT_EQ(core.bus().payloads().externalsOut(), 1u);
    receiving.seen.letGo();
    receiving.run->stop();

    EXPECT_EQ(receiving.seen.data, std::vector<std::string>(2, data));
    EXPECT_EQ(receiving.seen.behindHeader, (std::vector<bool>{false, true}));
    EXPECT_EQ(release.calls.load(), 1);
    EXPECT_EQ(core.bus().payloads().externalsOut(), 0u);
    EXPECT_EQ(packetFrameCounts().released, before.released);
}
