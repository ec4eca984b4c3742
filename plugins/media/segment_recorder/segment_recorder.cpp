// segment_recorder.cpp - the segment recorder's exports: every camera's
// frames from the bus into segment files, one StreamRecorder per stream.
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "media_health.h"
#include "media_post.h"
#include "recorder_config.h"
#include "recorder_log.h"
#include "retention.h"
#include "segment_store.h"
#include "stream_recorder.h"
#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_description.h>
#include <zelkserver/plugin_health.h>

namespace {

// Read from the server's working directory, the executable's directory.
const char CONFIG_FILE[] = "segment_recorder.conf";

// Set by Load and needed by releasePayload and segmentClosed, so no stream may exist before it is
// stored.
PostFunctionPtr post = nullptr;
RecorderConfig settings;
// Filled by Load and reported by Open, which then empties it.
std::vector<SegmentInfo> recovered;
// Null before Open and after Close; the hooks test it before nudging.
std::unique_ptr<RetentionKeeper> retention;
HealthReporter health(SEGMENT_RECORDER_ID, ZELK_HEALTH_FAILED);
// Touched by the delivery thread only, and by Close after delivery ended.
std::map<uint32_t, std::unique_ptr<StreamRecorder>> streams;

// Gives a payload that Write retained back to the bus. The const_cast is there because the
// message's payload field is not const; the outcome of the post is not used.
void releasePayload(const uint8_t *payload)
{
    Message message = blankMessage(SEGMENT_RECORDER_ID, FLAG_RELEASE, 0);
    message.payload = const_cast<uint8_t *>(payload);
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    post(&message, &result);
}

// The common end of a segment, whether just written or recovered at start: one text goes to the
// log and to the bus, and retention is woken because the new file may push the directory over its
// limits.
void segmentClosed(const SegmentInfo &info)
{
    const std::string line = segmentEventLine(info);
    recorderLog(info.recovered ? ZELK_LOG_WARNING : ZELK_LOG_INFO, "%s", line.c_str());
    postEvent(post, SEGMENT_RECORDER_ID, line);
    if (retention)
        retention->nudge();
}

// Connects a StreamRecorder to the plugin's shared state. The hooks use post, health and
// retention, so these must outlast the streams; Close keeps that order.
StreamHooks hooksOf()
{
    StreamHooks hooks;
    hooks.release = releasePayload;
    hooks.closed = segmentClosed;
    hooks.latency = [](const char *what, const std::string &camera, const WriteLatency &latency) {
        recorderLog(ZELK_LOG_INFO, "%s write latency camera=%s frames=%llu p50_us=%llu p99_us=%llu max_us=%llu",
                    what, camera.c_str(), (unsigned long long)latency.frames(),
                    (unsigned long long)latency.percentileUs(0.5), (unsigned long long)latency.percentileUs(0.99),
                    (unsigned long long)latency.maxUs());
    };
    hooks.failed = [](const std::string &camera, const std::string &problem) {
        recorderLog(ZELK_LOG_ERROR, "writing stopped: %s", problem.c_str());
        health.set(camera, "writing stopped: " + problem);
        // A failed write may mean a full disk, so a retention pass is asked for at once instead of
        // after checkSeconds.
        if (retention)
            retention->nudge();
    };
    hooks.resumed = [](const std::string &camera) {
        recorderLog(ZELK_LOG_WARNING, "camera %s: space is back, writing goes on", camera.c_str());
        health.set(camera, std::string());
    };
    return hooks;
}

StreamRecorder &streamOf(uint32_t sourceId)
{
    // operator[] adds an empty pointer for an unknown source, and the reference lets it be filled
    // in place. A stream is thus created by its first parameters or frame, whichever comes first.
    std::unique_ptr<StreamRecorder> &stream = streams[sourceId];
    if (!stream)
        stream = std::make_unique<StreamRecorder>(settings, hooksOf());
    return *stream;
}

// Creates one level only, so the parent must exist. EEXIST also covers a plain file of that name,
// hence the check that the path is a directory; a link to a directory passes, as stat follows it.
bool makeDirectory(const std::string &path)
{
    if (mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) {
        struct stat status;
        return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    return false;
}

} // namespace

const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, "Segment recorder", "1.0.0",
    "Writes every camera's video into fragmented MP4 segments, without transcoding", "MIT",
    "file:///usr/share/doc/zelkserver/README.md"};

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    const RecorderConfigResult read = readRecorderConfig(CONFIG_FILE);
    if (!read.error.empty()) {
        recorderLog(ZELK_LOG_ERROR, "%s", read.error.c_str());
        return 1;
    }
    settings = read.config;
    if (!makeDirectory(settings.directory)) {
        recorderLog(ZELK_LOG_ERROR, "cannot make the directory %s: %s", settings.directory.c_str(),
                    std::strerror(errno));
        return 1;
    }
    std::vector<std::string> problems;
    // Must run before any stream writes: recovery takes each part file it finds for a leftover and
    // truncates, renames or removes it. A problem with one is logged and does not stop the load.
    recoverPartials(settings.directory, recovered, problems);
    for (const std::string &problem : problems)
        recorderLog(ZELK_LOG_WARNING, "half-written segment: %s", problem.c_str());
    post = context->post;
    info->id = SEGMENT_RECORDER_ID;
    info->masks[0] = ZELK_MEDIA_FRAME_MASK;
    info->masks[1] = ZELK_MEDIA_PARAMS_MASK;
    info->acceptsWrite = 1;
    recorderLog(ZELK_LOG_INFO, "recording to %s in segments of %d s", settings.directory.c_str(),
                settings.segmentSeconds);
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *, OpenResponse *)
{
    // Recovered segments are announced before the keeper exists, so none is deleted before its
    // event is posted. Nudges are not missed, since the keeper begins with a pass.
    for (const SegmentInfo &info : recovered)
        segmentClosed(info);
    recovered.clear();
    retention = std::make_unique<RetentionKeeper>(settings, [](const std::string &path) {
        recorderLog(ZELK_LOG_INFO, "retention: deleted %s", path.c_str());
    });
    return 0;
}

// On the delivery thread: a frame or parameters handed to its stream's
// queue; the payload is kept until the stream's writer is done with it.
ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    // Zero leaves the payload with the bus. It changes only to what the stream returns, so empty
    // messages, other types and frames that zelk_read_frame refuses are not kept.
    response->retain = 0;
    const auto *payload = static_cast<const uint8_t *>(request->payload);
    if (payload == nullptr)
        return 0;
    if (request->type == ZELK_TYPE_MEDIA_PARAMS) {
        response->retain = streamOf(request->sourceId).takeParameters(payload, request->payloadSize);
    } else if (request->type == ZELK_TYPE_MEDIA_FRAME) {
        ZelkFrameHeader header;
        const uint8_t *data = nullptr;
        size_t size = 0;
        // The whole payload travels along with the parsed header, because releasePayload must
        // later hand back the pointer the bus gave, not one into its middle.
        if (zelk_read_frame(payload, request->payloadSize, &header, &data, &size) == 0)
            response->retain = streamOf(request->sourceId).takeFrame(header, payload, request->payloadSize);
    }
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *, CloseResponse *)
{
    // The streams are stopped and destroyed before retention goes, since their hooks still nudge
    // it. Resetting it waits for a running pass.
    for (auto &entry : streams)
        entry.second->stop();
    streams.clear();
    retention.reset();
    return 0;
}

ZELK_EXPORT int32_t Unload(UnloadRequest *, UnloadResponse *)
{
    // Does nothing after Close, which has already emptied both; otherwise it tears down in the
    // same order.
    streams.clear();
    retention.reset();
    return 0;
}
