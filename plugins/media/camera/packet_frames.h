// packet_frames.h - a demuxer's packet posted as it is: the frame's header
// in a small block of its own that points at the packet's data, both freed
// when the bus lets go of the frame (no copy of the codec data).
#pragma once

#include <cstdint>
#include <vector>

#include "media_post.h"

struct AVPacket;

// Posts the packet's data as the frame of header (every field set but the
// data's). The packet's reference is taken for the bus, so packet is blank
// afterwards; after a refusal it is freed (the frame is lost as a refused
// copy would be, and counted by the caller). Without the external post the
// data goes behind the header as postFrame does. Returns the status.
int32_t postPacketFrame(PostFunctionPtr post, AdmissionKeeper &admission, const ZelkFrameHeader &header,
                        AVPacket *packet, std::vector<uint8_t> &scratch);

// Since the plugin was loaded: frames the bus took with a packet of their
// own, and releases of them that ran. Equal once nothing holds a frame.
struct PacketFrameCounts {
    uint64_t posted = 0;
    uint64_t released = 0;
};
PacketFrameCounts packetFrameCounts();
