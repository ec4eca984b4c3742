// media_post.h - posting the media messages of <zelkserver/media.h>: frames
// through a stream admission, parameters and event lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zelkserver/media.h>
#include <zelkserver/zero_copy.h>

// The stream admission of one source, seen from the poster: opens with the
// first frame, again before the core would refuse the 767th, and again
// after any refusal.
class AdmissionKeeper {
public:
    // Whether the next stream message must carry streamOpen 1.
    bool mustOpen() const { return closed || sinceOpen >= 766; }
    // Takes the post's status, for a message posted with opened = mustOpen().
    void posted(bool opened, int32_t status);

private:
    bool closed = true;
    uint32_t sinceOpen = 0;
};

// Posts a frame: header + data in one payload, as a stream message of
// source header.streamId. Returns the status. On a server with the
// zero-copy calls (zero_copy.h) the frame is packed once, straight into a
// buffer of the core's payload heap that the bus adopts; otherwise (an
// older server, no buffer) into scratch, which the post function copies.
int32_t postFrame(PostFunctionPtr post, AdmissionKeeper &admission, const ZelkFrameHeader &header,
                  const uint8_t *data, size_t size, std::vector<uint8_t> &scratch);

// Posts a frame whose codec data stays where its source keeps it: block is
// a header with ZELK_FRAME_DATA_AT_ADDRESS, dataAddress and dataSize set,
// allocated for this frame alone (its address is the payload's, unique on
// the bus while out), and release(opaque) frees the block and the data. On
// a server with zelkserver_post_external the block is posted externally;
// on one without it, or when the bus does not take it that way, the frame
// is posted with its data behind the header as postFrame does. Returns the
// status; handedOver is true when the bus took the block, and then release
// runs once when its last holder lets go. Otherwise (a refusal, or a copy
// posted) the block and the data are still the caller's.
int32_t postFrameAtAddress(PostFunctionPtr post, AdmissionKeeper &admission, ZelkFrameHeader &block,
                           ZelkPayloadRelease release, void *opaque, std::vector<uint8_t> &scratch,
                           bool &handedOver);

// Posts the parameters block with its extradata from source
// parameters.streamId. Returns the status.
int32_t postParameters(PostFunctionPtr post, const ZelkStreamParameters &parameters,
                       const uint8_t *extradata, size_t size);

// Posts one event line (ZELK_EVENT_* and its fields) from sourceId.
int32_t postEvent(PostFunctionPtr post, uint32_t sourceId, const std::string &line);
