// camera_stream.cpp - a camera's thread: connect, post, lose, back off, retry.
#include "camera_stream.h"

#include <chrono>
#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "camera_log.h"
#include "media_thread.h"
#include "packet_frames.h"

namespace {

// Runs one camera on its own thread: run() repeats session() until stopping is set, and a session
// opens the input, reads packets and posts the video ones as frames. The sequence, generation and
// last parameters carry over from one session to the next, while the times in Connection start
// anew. Blocking libav calls are bounded by deadlineNs, which interrupted() tests; backoff rests
// and file pacing wait on restWake instead. requestStop() ends both kinds of wait, so it comes
// before join().
constexpr int MAX_BACKOFF_SECONDS = 30;

uint32_t codecOf(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_H264: return ZELK_CODEC_H264;
    case AV_CODEC_ID_HEVC: return ZELK_CODEC_H265;
    case AV_CODEC_ID_MJPEG: return ZELK_CODEC_MJPEG;
    default: return ZELK_CODEC_UNKNOWN;
    }
}

std::string libavError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

bool isFile(const std::string &url)
{
    return url.find("://") == std::string::npos || url.rfind("file:", 0) == 0;
}

} // namespace

int64_t monotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct CameraStream::Connection {
    AVFormatContext *format = nullptr;
    AVStream *video = nullptr;
    int64_t lastDts = AV_NOPTS_VALUE;
    int64_t firstDts = AV_NOPTS_VALUE;
    int64_t startedNs = 0; // monotonic time of the first frame (file pacing, guessed times)
    uint64_t frames = 0;

    // Also runs after a failed open: avformat_open_input has then freed the context and set the
    // pointer to null, which the close accepts.
    ~Connection() { avformat_close_input(&format); }
};

CameraStream::CameraStream(const CameraConfig &config, uint32_t sourceId, uint32_t pluginId,
                           PostFunctionPtr postFunction, HealthReporter &reporter)
    : camera(config), streamId(sourceId), plugin(pluginId), post(postFunction), health(reporter)
{
}

CameraStream::~CameraStream()
{
    // The order matters: join() would wait for as long as the camera runs without the stop
    // request, and the health entry is cleared only once the thread can no longer state a new
    // problem.
    requestStop();
    join();
    health.set(camera.name, std::string()); // a camera that is gone has no problem
}

void CameraStream::start()
{
    thread = std::thread([this] { run(); });
}

void CameraStream::requestStop()
{
    stopping = true;
    // Taking the mutex after setting the flag closes a gap: a thread that has just seen the flag
    // unset under this mutex is already waiting when the notification comes. Without it the
    // wake-up could be missed and a stop could last a whole rest, up to 30 s.
    std::lock_guard<std::mutex> lock(restMutex);
    restWake.notify_all();
}

void CameraStream::join()
{
    if (thread.joinable())
        thread.join();
}

// libav calls this repeatedly while it blocks, and a nonzero result makes it give up the call. The
// object must therefore outlive every connection that holds it as opaque.
int CameraStream::interrupted(void *self)
{
    auto *stream = static_cast<CameraStream *>(self);
    return stream->stopping || monotonicNow() > stream->deadlineNs.load();
}

// Waits out the backoff and returns false if a stop was requested. The predicate also covers a
// stop made before the wait began and wake-ups without cause.
bool CameraStream::rest(int seconds)
{
    std::unique_lock<std::mutex> lock(restMutex);
    restWake.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping.load(); });
    return !stopping;
}

void CameraStream::run()
{
    nameThisThread("cam", camera.name);
    CameraLogScope scope(camera.name);
    bool everConnected = false;
    int backoff = 1;
    while (!stopping) {
        // Only a session that delivered a frame resets the backoff. Failed attempts in a row rest
        // 1, 2, 4, 8, 16 and then 30 s each.
        if (session(everConnected))
            backoff = 1;
        if (stopping || !rest(backoff))
            break;
        backoff = std::min(backoff * 2, MAX_BACKOFF_SECONDS);
        ++count.reconnects;
    }
}

bool CameraStream::openInput(Connection &connection)
{
    connection.format = avformat_alloc_context();
    if (connection.format == nullptr)
        return false;
    connection.format->interrupt_callback.callback = &CameraStream::interrupted;
    connection.format->interrupt_callback.opaque = this;
    AVDictionary *options = nullptr;
    if (camera.url.rfind("rtsp", 0) == 0)
        av_dict_set(&options, "rtsp_transport", camera.transport.empty() ? "tcp" : camera.transport.c_str(), 0);
    // This one deadline spans the opening and the stream search below, so both together get
    // livenessSeconds.
    deadlineNs = monotonicNow() + int64_t(camera.livenessSeconds) * 1000000000;
    const std::string url = openUrl(camera);
    int code = avformat_open_input(&connection.format, url.c_str(), nullptr, &options);
    // Frees the entries the open did not consume.
    av_dict_free(&options);
    if (code < 0) {
        if (!stopping) {
            cameraLog(plugin, ZELK_LOG_WARNING, "camera %s: cannot open %s: %s", camera.name.c_str(),
                      shownUrl(camera.url).c_str(), libavError(code).c_str());
            health.set(camera.name, "not connected: " + libavError(code));
        }
        return false;
    }
    code = avformat_find_stream_info(connection.format, nullptr);
    // A failed search passes its error code on as the index, so one branch reports both failures.
    const int index = code < 0 ? code
                               : av_find_best_stream(connection.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        if (!stopping)
            cameraLog(plugin, ZELK_LOG_WARNING, "camera %s: no video stream in %s: %s",
                      camera.name.c_str(), shownUrl(camera.url).c_str(), libavError(index).c_str());
        return false;
    }
    connection.video = connection.format->streams[index];
    // Lets the demuxer skip audio and other streams early; session() still checks the stream index
    // of each packet.
    for (unsigned i = 0; i < connection.format->nb_streams; ++i)
        if (int(i) != index)
            connection.format->streams[i]->discard = AVDISCARD_ALL;
    return true;
}

void CameraStream::postParametersOf(Connection &connection)
{
    const AVCodecParameters *codec = connection.video->codecpar;
    ZelkStreamParameters parameters = zelk_stream_parameters(streamId, camera.name.c_str());
    parameters.codec = codecOf(codec->codec_id);
    parameters.width = uint32_t(codec->width);
    parameters.height = uint32_t(codec->height);
    // The average rate is preferred and r_frame_rate stands in when it is unset. If neither is
    // usable, the fields stay as zelk_stream_parameters left them.
    const AVRational rate = connection.video->avg_frame_rate.num > 0 ? connection.video->avg_frame_rate
                                                                      : connection.video->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        parameters.frameRateNum = uint32_t(rate.num);
        parameters.frameRateDen = uint32_t(rate.den);
    }
    parameters.timeBaseNum = uint32_t(connection.video->time_base.num);
    parameters.timeBaseDen = uint32_t(connection.video->time_base.den);
    parameters.extradataSize = uint32_t(codec->extradata_size);

    // A new generation only when something changed; the same block again
    // otherwise, so that a receiver starting here has it.
    std::vector<uint8_t> block(sizeof parameters + size_t(codec->extradata_size));
    // Blocks are compared with the generation zeroed on both sides, as otherwise the number itself
    // would count as a change. With no previous block the comparison differs and the generation
    // rises; an identical block at the next key frame keeps it, and a new width raises it by one.
    parameters.generation = 0;
    zelk_media_pack(block.data(), block.size(), &parameters, sizeof parameters, codec->extradata,
                    size_t(codec->extradata_size));
    std::vector<uint8_t> previous = lastParameters;
    if (previous.size() >= sizeof parameters)
        std::memset(previous.data() + offsetof(ZelkStreamParameters, generation), 0, sizeof(uint32_t));
    if (previous != block)
        ++generation;
    parameters.generation = generation;
    // Puts the real generation into the packed block, which is then kept for the next comparison.
    std::memcpy(block.data(), &parameters, sizeof parameters);
    lastParameters = block;
    postParameters(post, parameters, codec->extradata, size_t(codec->extradata_size));
}

bool CameraStream::paceFileInput(Connection &connection, int64_t dts)
{
    // A file is read as fast as the disk goes; a camera sends in real time.
    if (!isFile(camera.url) || connection.firstDts == AV_NOPTS_VALUE)
        return false;
    // With a time base of 1/90000, a packet 45000 ticks after the first is due 0.5 s after
    // startedNs. Measuring from the first frame, not the previous one, keeps small delays from
    // adding up.
    const int64_t dueNs = connection.startedNs +
        av_rescale_q(dts - connection.firstDts, connection.video->time_base, AVRational{1, 1000000000});
    const int64_t waitNs = dueNs - monotonicNow();
    if (waitNs > 0) {
        // Waits on restWake rather than sleeping, so that a stop ends the pacing at once.
        std::unique_lock<std::mutex> lock(restMutex);
        restWake.wait_for(lock, std::chrono::nanoseconds(waitNs), [this] { return stopping.load(); });
    }
    return true;
}

void CameraStream::postPacket(Connection &connection, AVPacket *packet)
{
    ZelkFrameHeader header = zelk_frame_header(streamId);
    zelk_capture_times(&header);
    const AVRational base = connection.video->time_base;
    if (connection.frames == 0)
        connection.startedNs = header.monotonicNs;
    int64_t dts = packet->dts;
    if (dts == AV_NOPTS_VALUE)
        dts = packet->pts;
    if (dts == AV_NOPTS_VALUE) {
        // No time from the source: one from the capture clock, never a drop.
        dts = av_rescale_q(header.monotonicNs - connection.startedNs, AVRational{1, 1000000000}, base);
        header.flags |= ZELK_FRAME_TIME_GUESSED;
    }
    // Decoding times must rise strictly within a connection. After 9000, a packet with 9000 or 100
    // is sent as 9001 and flagged as guessed.
    if (connection.lastDts != AV_NOPTS_VALUE && dts <= connection.lastDts) {
        dts = connection.lastDts + 1;
        header.flags |= ZELK_FRAME_TIME_GUESSED;
    }
    // Set before pacing, so the first frame is due at startedNs and is not held back.
    if (connection.firstDts == AV_NOPTS_VALUE)
        connection.firstDts = dts;
    if (paceFileInput(connection, dts))
        zelk_capture_times(&header); // a file's frame is taken when it is due
    connection.lastDts = dts;
    header.dts = dts;
    // A frame cannot be shown before it is decoded, so a missing or smaller pts is raised to the
    // dts.
    header.pts = packet->pts == AV_NOPTS_VALUE || packet->pts < dts ? dts : packet->pts;
    header.duration = packet->duration > 0 ? packet->duration : 0;
    header.timeBaseNum = uint32_t(base.num);
    header.timeBaseDen = uint32_t(base.den);
    // The number advances even if the post is refused, so a refused frame leaves a gap in the
    // sequence.
    header.sequence = sequence++;
    header.parametersGeneration = generation;
    header.dataSize = uint32_t(packet->size);
    if (packet->flags & AV_PKT_FLAG_KEY)
        header.flags |= ZELK_FRAME_KEY;
    if (packet->flags & AV_PKT_FLAG_CORRUPT)
        header.flags |= ZELK_FRAME_CORRUPT;
    // Marks the first frame after a loss; session() sets the flag when a delivering connection
    // ends.
    if (discontinuity) {
        header.flags |= ZELK_FRAME_DISCONTINUITY;
        discontinuity = false;
    }
    if (header.flags & ZELK_FRAME_KEY) {
        // The parameters go just ahead of their key frame, and the frame
        // names the generation they carry: the first connection's (or a
        // change's) new generation too, so no receiver waits for the next
        // key frame.
        postParametersOf(connection);
        header.parametersGeneration = generation;
    }
    // Read before the post, so that the count does not depend on what postPacketFrame does with
    // the packet.
    const uint64_t bytes = uint64_t(packet->size);
    const int32_t status = postPacketFrame(post, admission, header, packet, scratch);
    if (status == POST_OK) {
        ++count.frames;
        count.bytes += bytes;
    } else {
        ++count.refused;
    }
    ++connection.frames;
}

void CameraStream::postEndOfStream()
{
    // Receivers close what they write of this stream now, not when it comes back.
    ZelkFrameHeader header = zelk_frame_header(streamId);
    zelk_capture_times(&header);
    header.flags = ZELK_FRAME_END_OF_STREAM;
    // Takes the next number without using it up, so the first frame after a reconnect carries the
    // same one.
    header.sequence = sequence;
    header.parametersGeneration = generation;
    postFrame(post, admission, header, nullptr, 0, scratch);
}

// Returns whether any frame was handled, which run() uses to reset the backoff. everConnected
// belongs to run() and lasts across sessions, telling a first connection from a restored one.
bool CameraStream::session(bool &everConnected)
{
    Connection connection;
    if (!openInput(connection))
        return false;
    AVPacket *packet = av_packet_alloc();
    if (packet == nullptr)
        return false;
    std::string reason = "end of stream";
    while (!stopping) {
        // Renewed for every read, so the time spent pacing and posting the previous packet does
        // not count against the camera.
        deadlineNs = monotonicNow() + int64_t(camera.livenessSeconds) * 1000000000;
        const int code = av_read_frame(connection.format, packet);
        if (code < 0) {
            // An expired deadline makes the read fail with a general exit code, so the clock is
            // asked first to give the more useful reason.
            if (monotonicNow() > deadlineNs)
                reason = "no frame for " + std::to_string(camera.livenessSeconds) + " s";
            else if (code != AVERROR_EOF)
                reason = libavError(code);
            break;
        }
        if (packet->stream_index == connection.video->index && packet->size > 0) {
            // The camera counts as connected from its first video packet, not from the open. One
            // that opens but sends nothing is not announced, and its backoff keeps growing.
            if (connection.frames == 0) {
                count.connected = true;
                health.set(camera.name, std::string());
                if (everConnected) {
                    const double lostSeconds = double(monotonicNow() - lostAtNs) / 1e9;
                    char line[160];
                    std::snprintf(line, sizeof line, "%s camera=%s after=%.1f", ZELK_EVENT_STREAM_RESTORED,
                                  camera.name.c_str(), lostSeconds);
                    postEvent(post, plugin, line);
                    cameraLog(plugin, ZELK_LOG_WARNING, "%s", line);
                } else {
                    cameraLog(plugin, ZELK_LOG_INFO, "camera %s: connected to %s", camera.name.c_str(),
                              shownUrl(camera.url).c_str());
                }
                everConnected = true;
            }
            postPacket(connection, packet);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    const bool delivered = connection.frames > 0;
    // A requested stop is not a loss, and a session without frames has nothing to end, so neither
    // posts an event.
    if (delivered && !stopping) {
        count.connected = false;
        discontinuity = true;
        // Failed attempts afterwards leave this time alone, so the "after" of the restored event
        // covers the whole outage: lost at 100 s and back at 107.5 s gives 7.5.
        lostAtNs = monotonicNow();
        postEndOfStream();
        const std::string line = std::string(ZELK_EVENT_STREAM_LOST) + " camera=" + camera.name +
                                 " reason=" + reason;
        postEvent(post, plugin, line);
        cameraLog(plugin, ZELK_LOG_WARNING, "%s", line.c_str());
        health.set(camera.name, "stream lost: " + reason);
    }
    return delivered;
}
