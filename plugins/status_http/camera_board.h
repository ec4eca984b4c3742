// camera_board.h - what the endpoint shows per camera: connected, frames and
// bytes per second, dropped frames and the last segment.
//
//   figure            from
//   connected         the media events "stream lost" (0) and "stream
//                     restored" (1); before either, 1 once a frame came
//   frames/s, bytes/s the frames delivered to the endpoint (codec bytes),
//                     over the sampler's once-a-second steps
//   dropped frames    the sum of dropped= of its "segment closed" events
//   last segment      the latest "segment closed": its end time and path
//
// Frames are counted by stream ID (the camera's registered source ID), the
// events by camera name; view() joins both with the server's source rows.
// Each step forgets the streams and names that are no registered source's:
// frames under made-up IDs or events of unknown names cannot grow it for
// longer than a step.
// Written by the delivery thread (takeFrame, takeEvent) and the sampler
// (sample), read by the HTTP threads: one mutex, held for one entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <zelkserver/plugin_statistics.h>

struct CameraView {
    std::string name;   // its registered source name
    std::string plugin; // the plugin that registered it
    uint32_t id = 0;    // its bus source ID
    bool connected = false;
    double framesPerSecond = 0;
    double bytesPerSecond = 0;
    uint64_t droppedFrames = 0; // since the endpoint started
    bool haveSegment = false;
    int64_t lastSegmentEndSeconds = 0; // UTC, seconds since 1970
    std::string lastSegmentPath;
};

// What one media event line says, as far as the board uses it.
struct CameraEvent {
    enum Kind { OTHER, LOST, RESTORED, SEGMENT_CLOSED } kind = OTHER;
    std::string camera;
    uint64_t dropped = 0;
    bool haveEnd = false;
    int64_t endSeconds = 0;
    std::string path;
};
CameraEvent parseCameraEvent(const char *line, std::size_t size);

class CameraBoard {
public:

    void takeFrame(uint32_t streamId, uint64_t codecBytes);
    void takeEvent(const char *line, std::size_t size);
    // The rates over the last `seconds` (monotonic) since the previous
    // call; sources: the server's registered sources now.
    void sample(double seconds, const std::vector<ZelkPluginStatistics> &sources);
    // One entry per registered source, in their order.
    std::vector<CameraView> view(const std::vector<ZelkPluginStatistics> &sources) const;

private:
    struct Stream {
        uint64_t frames = 0;
        uint64_t bytes = 0;
        uint64_t framesAtSample = 0;
        uint64_t bytesAtSample = 0;
        double framesPerSecond = 0;
        double bytesPerSecond = 0;
    };
    struct Events {
        int connected = -1; // -1: no lost or restored event yet
        uint64_t dropped = 0;
        bool haveSegment = false;
        int64_t segmentEndSeconds = 0;
        std::string segmentPath;
    };
    mutable std::mutex mutex;
    std::map<uint32_t, Stream> streams;
    std::map<std::string, Events> events;
};
