// media_post.h - posting the media messages of <zelkserver/media.h>: frames
// through a stream admission, parameters and event lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zelkserver/media.h>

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

// Posts the parameters block with its extradata from source
// parameters.streamId. Returns the status.
int32_t postParameters(PostFunctionPtr post, const ZelkStreamParameters &parameters,
                       const uint8_t *extradata, size_t size);

// Posts one event line (ZELK_EVENT_* and its fields) from sourceId.
int32_t postEvent(PostFunctionPtr post, uint32_t sourceId, const std::string &line);
