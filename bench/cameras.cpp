// cameras.cpp - cameras per core: N streams of a pre-encoded 1080p25 H.264
// clip at its real rate through the bus, beside one ffmpeg segmenter per
// stream doing the same job.
//
// The clip is made once with ffmpeg's test source (libx264, no B-frames as
// from a camera, an access unit delimiter before every frame) and split
// into its access units. One
// thread reads them as a camera source would and posts each stream's frames
// at their due times (25 a second, the streams spread over the frame
// period); the receiver is a null muxer (the benchmark subscriber, which
// counts each frame and its time from post to Write). Per stream: the
// process's CPU and its parts (the posting "demux" thread, the delivery
// thread, which also runs the null muxer), frames lost, post-to-Write
// latency, RSS. Beside it, N processes of `ffmpeg -re -i clip -c copy -f
// segment` run at once and their CPU (from wait4) is shared out per stream.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bus_contender.h"
#include "camera_clip.h"
#include "process_memory.h"
#include "scenarios.h"
#include "timed_runs.h"

// Measures the processor time one camera stream costs on the bus and, for comparison, in ffmpeg.
// runCameras makes the clip or reuses an existing one, splits it into access units, and repeats a
// bus run for each stream count; the segmenters, when asked for, run after each bus run and not
// during it. Both sides divide CPU time by wall time and by the number of streams, so their rows
// compare directly. A bus run that loses frames ends the scenario, while a failed segmenter only
// adds a failure. The segmenters inherit this process's environment through environ.
extern char **environ;

namespace bench {

static const std::string CAMERAS = "11. cameras per core (1080p25 H.264 clip, null muxer)";
// One second divided by 25 frames. It has to agree with the rate in makeClip, the 25.0 in
// runBusCameras and the segmenters' -framerate.
static constexpr int64_t FRAME_PERIOD_NS = 40000000;

bool makeClip(const std::string &path, double seconds)
{
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t " +
                                std::to_string(seconds) +
                                " -c:v libx264 -preset veryfast -g 50 -bf 0 -x264-params aud=1 -f h264 '" + path + "'";
    // The size is looked at only after ffmpeg succeeded, because file_size throws when the file
    // does not exist.
    return std::system(command.c_str()) == 0 && std::filesystem::file_size(path) > 0;
}

// Looks for the start code 00 00 01 followed by a NAL header whose low five bits are 9, the access
// unit delimiter. Bytes before the first delimiter belong to no unit, and an unreadable file gives
// an empty result.
std::vector<std::vector<uint8_t>> accessUnits(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 9)
            starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k)
        units.emplace_back(bytes.begin() + long(starts[k]),
                           bytes.begin() + long(k + 1 < starts.size() ? starts[k + 1] : bytes.size()));
    return units;
}

namespace {

// Counts the calling thread only, so the demux thread has to call it itself.
double threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

double processCpuNs()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) * 1e3;
}

// Finds the delivery thread by its name and reads the first field of schedstat, its time on a CPU
// in nanoseconds since it started. Callers subtract two readings; -1 means no thread has that
// name.
double deliveryRunNs()
{
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "zelk delivery") {
            std::ifstream stat(task.path() / "schedstat");
            double ns = 0;
            stat >> ns;
            return ns;
        }
    }
    return -1;
}

struct BusFigures {
    bool ok = false;
    uint64_t posted = 0, lost = 0;
    double wallNs = 0, processNs = 0, demuxNs = 0, deliveryNs = 0, rss = 0;
    std::vector<int64_t> latencies;
};

BusFigures runBusCameras(BusContender &bus, const std::vector<std::vector<uint8_t>> &units, int streams,
                         double seconds, int64_t timeoutMs)
{
    BusFigures figures;
    // For example, 10 seconds of 4 streams are 1000 frames.
    const uint64_t frames = uint64_t(seconds * 25.0) * uint64_t(streams);
    figures.latencies.assign(frames, 0);
    SinkState &sink = bus.sink(0);
    // The sink gets a pointer into figures.latencies, so the vector has its full size before this
    // and must not grow while frames arrive.
    sink.reset(frames, figures.latencies.data(), frames);
    const double deliveryBefore = deliveryRunNs(), processBefore = processCpuNs();
    double demuxNs = 0;
    const int64_t start = nowNs();
    std::thread demux([&] {
        pthread_setname_np(pthread_self(), "camera demux");
        const double before = threadCpuNs();
        Message message = blankMessage(SOURCE_ID, subscriberFlags(1), BENCH_DATA_TYPE);
        // Spreads the streams over one frame period: 4 streams give 10 ms between posts.
        const int64_t spacing = FRAME_PERIOD_NS / streams;
        for (uint64_t k = 0; k < frames; ++k) {
            // Due times count from the common start, so one late frame does not delay the later
            // ones; a frame already due is posted without sleeping.
            const int64_t wait = start + int64_t(k) * spacing - nowNs();
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
            // All streams send the same unit in one round, and the clip starts over when it ends.
            // With 4 streams, k = 5 is the second frame of the second stream and takes unit 1.
            const std::vector<uint8_t> &unit = units[(k / uint64_t(streams)) % units.size()];
            message.payload = const_cast<uint8_t *>(unit.data());
            message.payloadSize = uint32_t(unit.size());
            // Stamped after the sleep, so the latency leaves out the pacing.
            stampSendTime(message.typeData, nowNs());
            if (bus.post(message) == POST_OK)
                ++figures.posted;
        }
        demuxNs = threadCpuNs() - before;
    });
    demux.join();
    // Waits for accepted posts only, as a refused one would never arrive and would use up the
    // time-out. Frames still missing afterwards show up as lost.
    waitForCount(sink, figures.posted, timeoutMs);
    figures.wallNs = double(nowNs() - start);
    figures.processNs = processCpuNs() - processBefore;
    figures.deliveryNs = deliveryRunNs() - deliveryBefore;
    figures.demuxNs = demuxNs;
    figures.rss = residentBytes();
    const uint64_t arrived = sink.count.load(std::memory_order_acquire);
    // Refused posts count as lost too: 998 arrivals of 1000 frames give 2. The minimum keeps the
    // unsigned subtraction from wrapping.
    figures.lost = frames - std::min<uint64_t>(arrived, frames);
    // Cuts off the slots no frame filled, whose zeros would lower the percentiles.
    figures.latencies.resize(std::min<uint64_t>(arrived, frames));
    // The vector leaves with figures, so the sink is reset without a buffer first.
    sink.reset(0);
    figures.ok = deliveryBefore >= 0;
    return figures;
}

} // namespace

double runFfmpegSegmenters(const std::string &clip, const std::string &directory, int streams)
{
    std::vector<pid_t> children;
    for (int s = 0; s < streams; ++s) {
        const std::string pattern = directory + "/stream" + std::to_string(s) + "-%03d.ts";
        std::vector<std::string> words = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-re", "-fflags", "+genpts",
                                          "-framerate", "25", "-i", clip,
                                          "-c", "copy", "-f", "segment", "-segment_time", "4", pattern};
        // These pointers lead into the strings of words, which must stay unchanged until the spawn
        // has returned.
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        children.push_back(pid);
    }
    double cpuNs = 0;
    bool failed = false;
    for (pid_t pid : children) {
        int status = 0;
        rusage usage{};
        // A failure does not end the loop, so the remaining children are still waited for. wait4
        // reports each child's own CPU time, so the order of waiting does not affect the sum.
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = true;
        cpuNs += (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) * 1e3;
    }
    return failed ? -1 : cpuNs;
}

void addFfmpegSegmenters(Results &results, const std::string &scenario, const std::string &config,
                         const std::string &clip, const std::string &segments, int streams)
{
    std::filesystem::remove_all(segments);
    std::filesystem::create_directories(segments);
    const int64_t started = nowNs();
    const double ffmpegNs = runFfmpegSegmenters(clip, segments, streams);
    const double wall = double(nowNs() - started);
    if (ffmpegNs < 0) {
        results.addFailure(scenario + " / " + config + ": an ffmpeg segmenter failed");
        return;
    }
    // For example, 2 s of CPU over 10 s of wall time for 4 streams is 5 % per camera.
    results.add(scenario, config, "ffmpeg segment", "server, % of a core per camera",
                ffmpegNs * 100.0 / wall / streams);
}

void runCameras(Contenders &all, const Counts &counts, const std::string &out, Results &results)
{
    if (!all.bus.running())
        all.bus.start();
    const std::string clip = out + "/clip-1080p25.h264";
    // An existing clip is used as it is, so a changed cameraClipSeconds takes effect only once the
    // old file is gone.
    if (!std::filesystem::exists(clip) && !makeClip(clip, counts.cameraClipSeconds)) {
        results.addFailure(CAMERAS + ": ffmpeg could not make the clip");
        return;
    }
    const auto units = accessUnits(clip);
    // runBusCameras takes a remainder by the number of units, which must not be zero.
    if (units.empty()) {
        results.addFailure(CAMERAS + ": no access unit in the clip");
        return;
    }
    const std::string segments = out + "/segments";
    for (int streams : counts.cameraStreams) {
        const std::string config = std::to_string(streams) + (streams == 1 ? " camera" : " cameras");
        for (int rep = 0; rep < counts.frameRepetitions; ++rep) {
            const BusFigures bus = runBusCameras(all.bus, units, streams, counts.cameraSeconds, counts.timeoutMs);
            if (!bus.ok || bus.lost != 0 || bus.posted == 0) {
                results.addFailure(CAMERAS + " / " + config + ": " + std::to_string(bus.lost) + " frames lost");
                return;
            }
            const double perStream = 100.0 / bus.wallNs / streams;
            results.add(CAMERAS, config, "bus", "server, % of a core per camera", bus.processNs * perStream);
            results.add(CAMERAS, config, "bus", "demux thread, % of a core per camera", bus.demuxNs * perStream);
            results.add(CAMERAS, config, "bus", "delivery thread (and null muxer), % of a core per camera",
                        bus.deliveryNs * perStream);
            results.add(CAMERAS, config, "bus", "frames lost", double(bus.lost));
            std::vector<long> ns(bus.latencies.begin(), bus.latencies.end());
            results.add(CAMERAS, config, "bus", "post to Write p50, µs", percentile(ns, 0.50) / 1e3);
            results.add(CAMERAS, config, "bus", "post to Write p99, µs", percentile(ns, 0.99) / 1e3);
            results.add(CAMERAS, config, "bus", "post to Write max, µs", percentile(ns, 1.0) / 1e3);
            results.add(CAMERAS, config, "bus", "RSS MiB", bus.rss / 1048576);
            if (counts.cameraBeside)
                addFfmpegSegmenters(results, CAMERAS, config, clip, segments, streams);
        }
    }
    // Only the segments go; the clip stays for the next run.
    std::filesystem::remove_all(segments);
}

} // namespace bench
