// frames.cpp - paced frame streams: what the bus costs a camera.
//
// N streams of 25 frames a second (41 KB each, a 1080p access unit), their
// frames evenly spread over the 40 ms of a frame period, posted from one
// thread at their due times for a few seconds. Reported per stream: the
// delivery thread's CPU time (from the kernel's schedstat of that thread)
// and the whole process's, as a share of one core.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "scenarios.h"

namespace bench {

namespace {

const std::string FRAMES = "8. frame streams (25 fps, 41 KB frames)";
constexpr uint32_t FRAME_BYTES = 41 * 1024;
constexpr int64_t FRAME_PERIOD_NS = 40000000;

// The task ID of this process's thread with that name, or -1.
long threadNamed(const std::string &name)
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    long found = -1;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) {
            found = std::stol(entry->d_name);
            break;
        }
    }
    closedir(tasks);
    return found;
}

// Nanoseconds the thread has run (the first field of its schedstat).
double threadRunNs(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    stat >> ns;
    return ns;
}

double processCpuNs()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) *
           1e3;
}

// Posts streams' frames at their due times for the seconds; false when a
// post was refused.
bool postFrames(BusContender &bus, int streams, double seconds, uint64_t &posted)
{
    std::vector<uint8_t> frame(FRAME_BYTES, 0x5A);
    Message message = blankMessage(SOURCE_ID, subscriberFlags(1), BENCH_DATA_TYPE);
    message.payload = frame.data();
    message.payloadSize = FRAME_BYTES;
    const int64_t start = nowNs();
    const uint64_t frames = uint64_t(seconds * 25.0 * streams);
    const int64_t spacing = FRAME_PERIOD_NS / (streams > 0 ? streams : 1);
    if (streams == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return true;
    }
    for (posted = 0; posted < frames; ++posted) {
        const int64_t due = start + int64_t(posted) * spacing;
        const int64_t wait = due - nowNs();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        if (bus.post(message) != POST_OK)
            return false;
    }
    return true;
}

} // namespace

void runFrames(Contenders &all, const Counts &counts, Results &results)
{
    BusContender &bus = all.bus;
    if (!bus.running())
        bus.start();
    // A fresh core's delivery thread names itself once it runs.
    long delivery = threadNamed("zelk delivery");
    for (int tries = 0; delivery < 0 && tries < 1000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        delivery = threadNamed("zelk delivery");
    }
    if (delivery < 0) {
        results.addFailure(FRAMES + ": no delivery thread found");
        return;
    }
    // 0 streams: what the delivery thread does with nothing posted (the
    // core's own notices), the floor of every figure per stream.
    for (int streams : {0, 1, 8}) {
        const std::string config = std::to_string(streams) + (streams == 1 ? " stream" : " streams");
        for (int rep = 0; rep < counts.frameRepetitions; ++rep) {
            SinkState &sink = bus.sink(0);
            sink.reset(0);
            const double deliveryBefore = threadRunNs(delivery), processBefore = processCpuNs();
            const int64_t wallBefore = nowNs();
            uint64_t posted = 0;
            const bool ok = postFrames(bus, streams, counts.frameSeconds, posted);
            const bool arrived = ok && waitForCount(sink, posted, counts.timeoutMs);
            const double wallNs = double(nowNs() - wallBefore);
            if (!arrived) {
                results.addFailure(FRAMES + " / " + config + ": " +
                                   (ok ? "frames lost" : "a frame post was refused"));
                return;
            }
            const double deliveryNs = threadRunNs(delivery) - deliveryBefore;
            const double processNs = processCpuNs() - processBefore;
            results.add(FRAMES, config, "bus", "delivery thread, % of one core", deliveryNs * 100.0 / wallNs);
            if (streams > 0) {
                const double perStream = 100.0 / wallNs / streams; // % of one core per stream, per ns
                results.add(FRAMES, config, "bus", "delivery thread, % of one core per stream",
                            deliveryNs * perStream);
                results.add(FRAMES, config, "bus", "whole process, % of one core per stream",
                            processNs * perStream);
            }
            sink.reset(0);
        }
    }
}

} // namespace bench
