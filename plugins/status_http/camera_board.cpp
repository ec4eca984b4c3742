// camera_board.cpp - CameraBoard: media events and frames per camera.
#include "camera_board.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include <zelkserver/media.h>

namespace {

// "2027-01-03T06:40:00Z" as seconds since 1970; false when it is not that.
bool utcSeconds(const std::string &text, int64_t &seconds)
{
    std::tm parts{};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strptime stops after the last part it matched, so the text must end there too;
    // "2027-01-03T06:40:00Zx" is refused.
    if (end == nullptr || *end != '\0')
        return false;
    // timegm reads the parts as UTC; mktime would shift the result by the machine's time zone.
    seconds = int64_t(timegm(&parts));
    return true;
}

// The value of key= in the words after the event's kind: values hold no
// blank, but for "path", which runs to the end of the line.
struct EventFields {
    explicit EventFields(std::string text) : text(std::move(text)) {}
    bool get(const std::string &key, std::string &value) const
    {
        const std::string wanted = key + "=";
        // Keys are compared only at the start of a word, so "end=" is not found inside "append=1".
        // The first match wins, and value is left untouched when there is none. With "camera=yard
        // path=/v/a b.mp4", camera gives "yard" and path gives "/v/a b.mp4".
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t blank = text.find(' ', at);
            const std::size_t wordEnd = blank == std::string::npos ? text.size() : blank;
            if (text.compare(at, wanted.size(), wanted) == 0) {
                const std::size_t valueEnd = key == "path" ? text.size() : wordEnd;
                value = text.substr(at + wanted.size(), valueEnd - at - wanted.size());
                return true;
            }
            at = wordEnd + 1;
        }
        return false;
    }
    std::string text;
};

} // namespace

CameraEvent parseCameraEvent(const char *line, std::size_t size)
{
    CameraEvent event;
    const struct {
        const char *words;
        CameraEvent::Kind kind;
    } kinds[] = {{ZELK_EVENT_STREAM_LOST, CameraEvent::LOST},
                 {ZELK_EVENT_STREAM_RESTORED, CameraEvent::RESTORED},
                 {ZELK_EVENT_SEGMENT_CLOSED, CameraEvent::SEGMENT_CLOSED}};
    std::size_t rest = 0;
    for (const auto &kind : kinds)
        if (zelk_event_is(line, size, kind.words)) {
            event.kind = kind.kind;
            rest = std::strlen(kind.words);
        }
    if (event.kind == CameraEvent::OTHER)
        return event;
    // The +1 skips the blank after the event's words. The test on rest covers a line that holds
    // nothing else, where size - rest - 1 would wrap round to a huge length.
    const EventFields fields(rest < size ? std::string(line + rest + 1, size - rest - 1) : std::string());
    if (!fields.get("camera", event.camera) || event.camera.empty()) {
        event.kind = CameraEvent::OTHER; // a camera's event names its camera
        return event;
    }
    std::string value;
    if (fields.get("dropped", value))
        event.dropped = std::strtoull(value.c_str(), nullptr, 10);
    if (fields.get("end", value))
        event.haveEnd = utcSeconds(value, event.endSeconds);
    // The result is ignored because a path is optional; without one event.path stays as it was
    // made.
    fields.get("path", event.path);
    return event;
}

void CameraBoard::takeFrame(uint32_t streamId, uint64_t codecBytes)
{
    std::lock_guard<std::mutex> held(mutex);
    // The first frame of a stream creates its entry. Only running totals are kept here, and
    // sample() turns them into rates.
    Stream &stream = streams[streamId];
    ++stream.frames;
    stream.bytes += codecBytes;
}

void CameraBoard::takeEvent(const char *line, std::size_t size)
{
    // Parsing needs no shared state, so it is done before the lock is taken, and lines that are no
    // camera event never take it.
    const CameraEvent event = parseCameraEvent(line, size);
    if (event.kind == CameraEvent::OTHER)
        return;
    std::lock_guard<std::mutex> held(mutex);
    // Events are filed under the camera's name but frames under the stream's ID. The two meet only
    // through the source list, which carries both.
    Events &camera = events[event.camera];
    switch (event.kind) {
    case CameraEvent::LOST:
        camera.connected = 0;
        break;
    case CameraEvent::RESTORED:
        camera.connected = 1;
        break;
    case CameraEvent::SEGMENT_CLOSED:
        // Dropped frames add up over all segments, even one that arrives late and is passed over
        // below.
        camera.dropped += event.dropped;
        // The segment with the latest end is kept, not the last to arrive. On equal ends the newer
        // message wins.
        if (event.haveEnd && (!camera.haveSegment || event.endSeconds >= camera.segmentEndSeconds)) {
            camera.haveSegment = true;
            camera.segmentEndSeconds = event.endSeconds;
            camera.segmentPath = event.path;
        }
        break;
    case CameraEvent::OTHER:
        break;
    }
}

void CameraBoard::sample(double seconds, const std::vector<ZelkPluginStatistics> &sources)
{
    // Returning before the marks move keeps the frames counted so far for the next sample, and
    // avoids dividing by zero.
    if (seconds <= 0)
        return;
    std::set<uint32_t> ids;
    std::set<std::string> names;
    for (const ZelkPluginStatistics &source : sources) {
        ids.insert(source.id);
        names.insert(source.name);
    }
    std::lock_guard<std::mutex> held(mutex);
    // Cameras that are no longer among the sources are forgotten with their totals, which keeps
    // both maps from growing. One that comes back starts afresh.
    std::erase_if(streams, [&ids](const auto &stream) { return ids.count(stream.first) == 0; });
    std::erase_if(events, [&names](const auto &camera) { return names.count(camera.first) == 0; });
    for (auto &[id, stream] : streams) {
        // The rate covers only what came since the last sample: 350 frames now, 100 at the mark
        // and 10 seconds between give 25 a second. The marks then move up to the totals.
        stream.framesPerSecond = double(stream.frames - stream.framesAtSample) / seconds;
        stream.bytesPerSecond = double(stream.bytes - stream.bytesAtSample) / seconds;
        stream.framesAtSample = stream.frames;
        stream.bytesAtSample = stream.bytes;
    }
}

std::vector<CameraView> CameraBoard::view(const std::vector<ZelkPluginStatistics> &sources) const
{
    std::vector<CameraView> cameras;
    std::lock_guard<std::mutex> held(mutex);
    // Each source gets a view, in the order given, even if it has sent neither a frame nor an
    // event.
    for (const ZelkPluginStatistics &source : sources) {
        CameraView camera;
        camera.name = source.name;
        camera.plugin = source.fileName;
        camera.id = source.id;
        const auto stream = streams.find(source.id);
        const bool framesSeen = stream != streams.end() && stream->second.frames > 0;
        if (stream != streams.end()) {
            camera.framesPerSecond = stream->second.framesPerSecond;
            camera.bytesPerSecond = stream->second.bytesPerSecond;
        }
        // Until an event says otherwise, a camera counts as connected once a frame of it has been
        // seen. A lost or restored event then overrides this, so a camera with frames whose last
        // such event was a loss shows as not connected.
        camera.connected = framesSeen;
        const auto said = events.find(camera.name);
        if (said != events.end()) {
            // A negative value means that neither a loss nor a restore has been reported, as when
            // only segment events came in, so the guess from the frames stands.
            if (said->second.connected >= 0)
                camera.connected = said->second.connected == 1;
            camera.droppedFrames = said->second.dropped;
            camera.haveSegment = said->second.haveSegment;
            camera.lastSegmentEndSeconds = said->second.segmentEndSeconds;
            camera.lastSegmentPath = said->second.segmentPath;
        }
        cameras.push_back(std::move(camera));
    }
    return cameras;
}
