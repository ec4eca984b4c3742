// stream_recorder.h - one camera's stream into segments: frames kept from
// the delivery thread in a bounded queue, written by a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zelkserver/media.h>

#include "recorder_config.h"
#include "segment_file.h"
#include "write_latency.h"

// What the recorder of one stream needs from the plugin around it.
struct StreamHooks {
    std::function<void(const uint8_t *payload)> release;     // lets go of a kept payload
    std::function<void(const SegmentInfo &info)> closed;     // a segment is in place
    std::function<void(const std::string &camera, const std::string &problem)> failed; // writing stopped: why
    std::function<void(const std::string &camera)> resumed;  // writing goes on
    std::function<void()> beforeWrite;                       // runs before each frame is written
    // The capture-to-write times of the frames written: of a segment's
    // (what "segment", after closed) and of a run of the stream up to its
    // end or the stop (what "stream").
    std::function<void(const char *what, const std::string &camera, const WriteLatency &latency)> latency;
};

struct StreamCounters {
    std::atomic<uint64_t> frames{0};  // written
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> dropped{0}; // dropped to the next key frame, or not written
    std::atomic<uint64_t> segments{0};
};

class StreamRecorder {
public:
    StreamRecorder(const RecorderConfig &config, StreamHooks hooks);
    ~StreamRecorder(); // stop()
    StreamRecorder(const StreamRecorder &) = delete;
    StreamRecorder &operator=(const StreamRecorder &) = delete;

    // On the delivery thread; true when the payload is kept (retain = 1)
    // and released later through the hooks, false when it is not needed.
    bool takeParameters(const uint8_t *payload, uint32_t size);
    bool takeFrame(const ZelkFrameHeader &header, const uint8_t *payload, uint32_t size);

    // Writes what is queued, closes the segment, ends the thread.
    void stop();
    const StreamCounters &counters() const { return count; }

private:
    struct Item {
        bool parameters;
        const uint8_t *payload;
        uint32_t size;
        uint64_t droppedBefore; // frames dropped in stream order just before this one
    };

    void run();
    void handle(const Item &item);
    void handleFrame(const ZelkFrameHeader &header, const uint8_t *data, size_t size, uint64_t droppedBefore);
    bool cutBefore(const ZelkFrameHeader &header) const;
    void closeSegment();
    // The run of the stream ended (its end, or the stop): its latency said.
    void endRun();
    bool spaceIsBack() const;
    void dropFrame();
    // The disk refused: drop until it has space again.
    void stopWriting(const std::string &error);

    RecorderConfig settings;
    StreamHooks hook;
    StreamCounters count;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    uint64_t queuedBytes = 0;
    bool dropping = false; // on the delivery thread: dropping to the next key frame
    uint64_t droppedSinceQueued = 0; // dropped after the last queued frame
    bool stopping = false;
    std::thread thread;

    // The writer's own state.
    ZelkStreamParameters parameters{};
    std::vector<uint8_t> extradata;
    bool haveParameters = false;
    std::unique_ptr<SegmentFile> file;
    uint64_t droppedInSegment = 0; // reported with the segment open now or the next one
    bool awaitingStart = true;     // before the first key frame of a run: skipping is no loss
    bool writingStopped = false; // the disk refused: waiting for space
    int64_t lastSpaceCheckNs = 0;
    WriteLatency latency;    // of the frames written into the segment open now
    WriteLatency runLatency; // of the frames written since the stream's run began
};
