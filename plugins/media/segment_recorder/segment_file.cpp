// segment_file.cpp - the fragmented MP4 muxer around one segment.
#include "segment_file.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

std::string libavError(const std::string &what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return what + ": " + text;
}

// AV_CODEC_ID_NONE marks a codec that open refuses before it creates anything.
AVCodecID codecIdOf(uint32_t codec)
{
    switch (codec) {
    case ZELK_CODEC_H264: return AV_CODEC_ID_H264;
    case ZELK_CODEC_H265: return AV_CODEC_ID_HEVC;
    case ZELK_CODEC_MJPEG: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
    }
}

// A fragment starts at every key frame, so a file cut off anywhere plays up
// to the last key frame before the cut; empty_moov puts the track header
// first, before any frame; each fragment says where its data is itself.
const char FRAGMENT_FLAGS[] = "frag_keyframe+empty_moov+default_base_moof";

} // namespace

SegmentFile::~SegmentFile()
{
    release();
}

// Can be called repeatedly, as format is null afterwards; the destructor relies on this after
// close or abandon. The output is closed first because avformat_free_context does not close pb.
void SegmentFile::release()
{
    if (format == nullptr)
        return;
    if (format->pb != nullptr)
        avio_closep(&format->pb);
    avformat_free_context(format);
    format = nullptr;
}

std::unique_ptr<SegmentFile> SegmentFile::open(const std::string &dir, const ZelkStreamParameters &parameters,
                                               const std::vector<uint8_t> &extradata,
                                               const ZelkFrameHeader &first, std::string &error)
{
    const AVCodecID codec = codecIdOf(parameters.codec);
    if (codec == AV_CODEC_ID_NONE) {
        error = "codec " + std::to_string(parameters.codec) + " is not one the recorder writes";
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it. From here on every early return
    // destroys file, whose destructor frees whatever libav state exists by then.
    std::unique_ptr<SegmentFile> file(new SegmentFile());
    file->directory = dir;
    file->camera = parameters.name;
    file->base = segmentBaseName(file->camera, first.wallNs);
    file->parametersGeneration = parameters.generation;
    file->firstDts = first.dts;
    file->firstSequence = first.sequence;
    file->lastSequence = first.sequence;
    file->firstWallNs = first.wallNs;
    file->lastWallNs = first.wallNs;
    // Wall time minus monotonic time at the first frame, kept so that a caller can compare it with
    // later frames through startClockOffsetNs.
    file->clockOffsetNs = first.wallNs - first.monotonicNs;
    file->timeBaseNum = first.timeBaseNum;
    file->timeBaseDen = first.timeBaseDen;
    const std::string path = dir + "/" + partName(file->base);

    int code = avformat_alloc_output_context2(&file->format, nullptr, "mp4", path.c_str());
    if (code < 0) {
        error = libavError("mp4 muxer", code);
        return nullptr;
    }
    AVStream *stream = avformat_new_stream(file->format, nullptr);
    if (stream == nullptr) {
        error = "mp4 muxer: no memory for the stream";
        return nullptr;
    }
    AVCodecParameters *out = stream->codecpar;
    out->codec_type = AVMEDIA_TYPE_VIDEO;
    out->codec_id = codec;
    out->width = int(parameters.width);
    out->height = int(parameters.height);
    if (!extradata.empty()) {
        // libav wants zeroed padding behind the codec configuration, which av_mallocz supplies;
        // extradata_size leaves it out. The buffer belongs to the stream and is freed with the
        // format context.
        out->extradata = static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (out->extradata == nullptr) {
            error = "mp4 muxer: no memory for the codec configuration";
            return nullptr;
        }
        std::memcpy(out->extradata, extradata.data(), extradata.size());
        out->extradata_size = int(extradata.size());
    }
    // This is a request: avformat_write_header may choose another time base, which is why write
    // rescales to stream->time_base and keeps the camera's own base in timeBaseNum and
    // timeBaseDen.
    stream->time_base = AVRational{int(first.timeBaseNum), int(first.timeBaseDen)};
    if (parameters.frameRateNum != 0)
        stream->avg_frame_rate = AVRational{int(parameters.frameRateNum), int(parameters.frameRateDen)};

    code = avio_open(&file->format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (code < 0) {
        error = libavError("open " + path, code);
        return nullptr;
    }
    AVDictionary *options = nullptr;
    av_dict_set(&options, "movflags", FRAGMENT_FLAGS, 0);
    // Each fragment goes to the file as soon as it is complete.
    file->format->flush_packets = 1;
    code = avformat_write_header(file->format, &options);
    // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (code < 0) {
        error = libavError("write the header of " + path, code);
        return nullptr;
    }
    return file;
}

bool SegmentFile::write(const ZelkFrameHeader &header, const uint8_t *data, size_t size, std::string &error)
{
    AVPacket *packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, int(size)) < 0) {
        // av_packet_free accepts a null packet, so one branch serves both failed allocations.
        av_packet_free(&packet);
        error = "no memory for a frame";
        return false;
    }
    std::memcpy(packet->data, data, size);
    AVStream *stream = format->streams[0];
    const AVRational from{int(timeBaseNum), int(timeBaseDen)};
    // Times count from the first frame's dts, so the file starts at 0. With a first dts of 90000,
    // a dts of 93000 becomes 3000 units of the camera's time base before rescaling.
    packet->dts = av_rescale_q(header.dts - firstDts, from, stream->time_base);
    // A frame without a pts is shown at its decoding time.
    packet->pts = av_rescale_q((header.pts == ZELK_NO_TIME ? header.dts : header.pts) - firstDts, from,
                               stream->time_base);
    packet->duration = av_rescale_q(header.duration, from, stream->time_base);
    packet->stream_index = 0;
    if (header.flags & ZELK_FRAME_KEY)
        packet->flags |= AV_PKT_FLAG_KEY;
    const int code = av_write_frame(format, packet);
    av_packet_free(&packet);
    // Output is buffered, so a failed disk write may appear in pb->error rather than in the return
    // code; both are checked.
    if (code < 0 || (format->pb != nullptr && format->pb->error < 0)) {
        error = libavError("write " + directory + "/" + partName(base),
                           code < 0 ? code : format->pb->error);
        return false;
    }
    // The counters move only after a successful write, so they leave out the failed frame. bytes
    // counts frame data, not the MP4 boxes around it.
    ++frames;
    bytes += size;
    lastWallNs = header.wallNs;
    lastSequence = header.sequence;
    return true;
}

// Ends the use of this object for writing: format is null afterwards, and write and close both
// need it.
bool SegmentFile::close(uint64_t dropped, SegmentInfo &info, std::string &error)
{
    int code = av_write_trailer(format);
    if (code >= 0)
        code = format->pb->error;
    // Closing flushes what is still buffered and can fail by itself, so its result counts too. It
    // also nulls pb, which keeps release from closing it again.
    const int closed = avio_closep(&format->pb);
    if (code < 0 || closed < 0) {
        error = libavError("finish " + directory + "/" + partName(base), code < 0 ? code : closed);
        release();
        return false;
    }
    release();
    // The file is renamed only once libav has let go of it, so the fsync in publishSegment covers
    // everything written.
    const std::string path = publishSegment(directory, partName(base), base, error);
    if (path.empty())
        return false;
    info = SegmentInfo{camera, path, firstWallNs, lastWallNs, frames, bytes, dropped, firstSequence, lastSequence, false};
    return true;
}

bool SegmentFile::abandon(uint64_t dropped, SegmentInfo &info, std::string &error)
{
    // The output must be closed before closePartial scans and truncates the file.
    release();
    if (!closePartial(directory, partName(base), camera, firstWallNs, info, error))
        return false;
    info.dropped = dropped;
    info.endWallNs = lastWallNs;
    info.firstSequence = firstSequence;
    // Counts on from the first sequence over the frames the scan found: first 100 with 50 frames
    // gives 149. With no frames it stays at 100, as nothing is subtracted.
    info.lastSequence = firstSequence + info.frames - (info.frames != 0);
    return true;
}

double SegmentFile::secondsTo(const ZelkFrameHeader &header) const
{
    // The conversion to double comes first, so fractions survive: 45000 units at 1/90000 give 0.5
    // seconds.
    return double(header.dts - firstDts) * timeBaseNum / timeBaseDen;
}
