// camera_stream.h - one camera: its own thread that connects with
// libavformat, posts parameters and frames, and reconnects with back-off.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_config.h"
#include "media_health.h"
#include "media_post.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

// What a camera's thread tells the rest of the plugin.
struct CameraCounters {
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> frames{0};     // posted and accepted
    std::atomic<uint64_t> refused{0};    // posts the core refused
    std::atomic<uint64_t> bytes{0};      // codec bytes of accepted frames
    std::atomic<uint64_t> reconnects{0};
};

class CameraStream {
public:
    CameraStream(const CameraConfig &config, uint32_t sourceId, uint32_t pluginId,
                 PostFunctionPtr post, HealthReporter &health);
    ~CameraStream(); // stops and joins
    CameraStream(const CameraStream &) = delete;
    CameraStream &operator=(const CameraStream &) = delete;

    void start();
    // Asks the thread to end (any libav call in progress is cut short).
    void requestStop();
    void join();

    const CameraConfig &config() const { return camera; }
    uint32_t sourceId() const { return streamId; }
    const CameraCounters &counters() const { return count; }

private:
    struct Connection;

    void run();
    // One connection from open to loss; true when it delivered frames.
    bool session(bool &everConnected);
    bool openInput(Connection &connection);
    void postParametersOf(Connection &connection);
    // Posts the packet's data as a frame; packet is blank afterwards.
    void postPacket(Connection &connection, AVPacket *packet);
    void postEndOfStream();
    // Waits until a file's frame is due; true for a file (whose capture
    // time is then now), false for a camera.
    bool paceFileInput(Connection &connection, int64_t dts);
    // Waits up to seconds unless stopped; false when stopped.
    bool rest(int seconds);
    static int interrupted(void *self);

    CameraConfig camera;
    uint32_t streamId;
    uint32_t plugin;
    PostFunctionPtr post;
    HealthReporter &health;
    CameraCounters count;

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex restMutex;
    std::condition_variable restWake;
    std::atomic<int64_t> deadlineNs{0}; // the liveness deadline on the monotonic clock

    // Kept across connections of this camera.
    AdmissionKeeper admission;
    uint64_t sequence = 0;
    uint32_t generation = 0;
    std::vector<uint8_t> lastParameters; // block + extradata of the last generation
    std::vector<uint8_t> scratch;
    bool discontinuity = false;
    int64_t lostAtNs = 0;
};

// Nanoseconds on the monotonic clock.
int64_t monotonicNow();
