// packet_frames.cpp - the block that carries a packet on the bus, and its release.
#include "packet_frames.h"

#include <atomic>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
}

namespace {

std::atomic<uint64_t> postedFrames{0};
std::atomic<uint64_t> releasedFrames{0};

// The external payload: the header first (its address is the payload's),
// then the packet reference that keeps the data the header points at.
struct PacketFrame {
    ZelkFrameHeader header;
    AVPacket *packet = nullptr;

    ~PacketFrame() { av_packet_free(&packet); }
};

// Runs where the frame's last holder let go: the delivery thread, a
// recorder's writer thread (through its release message), or the stop.
void releasePacketFrame(void *opaque)
{
    delete static_cast<PacketFrame *>(opaque);
    releasedFrames.fetch_add(1, std::memory_order_relaxed);
}

// The packet's reference moved into frame (packet blank), or a new
// reference when the demuxer's packet is not reference counted.
bool takePacket(PacketFrame &frame, AVPacket *packet)
{
    frame.packet = av_packet_alloc();
    if (frame.packet == nullptr)
        return false;
    if (packet->buf == nullptr)
        return av_packet_ref(frame.packet, packet) == 0;
    av_packet_move_ref(frame.packet, packet);
    return true;
}

} // namespace

int32_t postPacketFrame(PostFunctionPtr post, AdmissionKeeper &admission, const ZelkFrameHeader &header,
                        AVPacket *packet, std::vector<uint8_t> &scratch)
{
    std::unique_ptr<PacketFrame> frame(new (std::nothrow) PacketFrame{header});
    if (frame == nullptr || !takePacket(*frame, packet))
        return postFrame(post, admission, header, packet->data, size_t(packet->size), scratch);
    frame->header.flags |= ZELK_FRAME_DATA_AT_ADDRESS;
    frame->header.dataAddress = uint64_t(uintptr_t(frame->packet->data));
    frame->header.dataSize = uint32_t(frame->packet->size);
    bool handedOver = false;
    const int32_t status =
        postFrameAtAddress(post, admission, frame->header, &releasePacketFrame, frame.get(), scratch, handedOver);
    if (handedOver) {
        frame.release(); // the bus's now, until releasePacketFrame
        postedFrames.fetch_add(1, std::memory_order_relaxed);
    }
    return status;
}

PacketFrameCounts packetFrameCounts()
{
    PacketFrameCounts counts;
    counts.posted = postedFrames.load(std::memory_order_relaxed);
    counts.released = releasedFrames.load(std::memory_order_relaxed);
    return counts;
}
