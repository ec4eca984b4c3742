// segment_file.h - one segment being written: a fragmented MP4 (a fragment
// per key frame), remuxed from the frames as the camera sent them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zelkserver/media.h>

#include "segment_store.h"

struct AVFormatContext;

class SegmentFile {
public:
    ~SegmentFile(); // a file never closed is left as it is, for recovery
    SegmentFile(const SegmentFile &) = delete;
    SegmentFile &operator=(const SegmentFile &) = delete;

    // Starts dir/.<camera>-<UTC of first>.mp4.part for a stream with these
    // parameters; first is the key frame it starts with. Null with error set
    // when libav or the file system refuses.
    static std::unique_ptr<SegmentFile> open(const std::string &dir, const ZelkStreamParameters &parameters,
                                             const std::vector<uint8_t> &extradata,
                                             const ZelkFrameHeader &first, std::string &error);

    // Writes one frame; false with error set when it could not be written
    // (the disk is full, say): close the file with abandon() then.
    bool write(const ZelkFrameHeader &header, const uint8_t *data, size_t size, std::string &error);

    // Finishes the file and puts it into place (segment_store.h); info
    // filled. False with error set when any step failed.
    bool close(uint64_t dropped, SegmentInfo &info, std::string &error);
    // After a failed write: what reached the disk is kept up to its last
    // complete fragment (closePartial), else removed.
    bool abandon(uint64_t dropped, SegmentInfo &info, std::string &error);

    // Seconds of stream time from the first frame to header's.
    double secondsTo(const ZelkFrameHeader &header) const;
    int64_t startWallNs() const { return firstWallNs; }
    int64_t startClockOffsetNs() const { return clockOffsetNs; }
    uint32_t generation() const { return parametersGeneration; }
    uint64_t framesWritten() const { return frames; }

private:
    SegmentFile() = default;
    void release(); // frees libav's state, the trailer not written

    AVFormatContext *format = nullptr;
    std::string directory;
    std::string camera;
    std::string base;
    uint32_t parametersGeneration = 0;
    int64_t firstDts = 0;
    int64_t firstWallNs = 0;
    int64_t lastWallNs = 0;
    int64_t clockOffsetNs = 0; // wall minus monotonic at the first frame
    uint32_t timeBaseNum = 1, timeBaseDen = 1;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t firstSequence = 0;
    uint64_t lastSequence = 0;
};
