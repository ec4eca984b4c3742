// judge.cpp - the figures the bus must reach, checked against this run.
#include <cstdio>

#include <algorithm>

#include "scenarios.h"

namespace bench {

namespace {

// Bytes per queued 64-byte message before the allocation work on the bus
// (one queue node and one payload copy per message): no run may need more.
constexpr double QUEUED_BYTES_BEFORE = 272;

// All arguments are doubles, so a pattern may hold only floating-point conversions, at most three.
// Surplus arguments are ignored, and text beyond 127 bytes is cut off.
std::string format(const char *pattern, double a, double b = 0, double c = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

void verdict(Results &results, const std::string &target, const std::string &figure, double value,
             double bound, bool atMost)
{
    // A value of 0 stands for a missing measurement and fails in both directions. Without this
    // test, a missing latency ratio of 0 would pass a bound such as "at most 0.2".
    const bool measured = value > 0;
    results.addVerdict({target, figure, measured && (atMost ? value <= bound : value >= bound), value, bound});
}

// A ratio of medians that must be at least least (rates).
void atLeast(Results &results, const std::string &target, double numerator, double denominator, double least)
{
    // If either side is missing the ratio becomes 0, which avoids a division by zero and makes the
    // verdict fail. Rates of 1,200,000 and 1,000,000 give 1.20, which passes a bound of 1.0.
    const double ratio = numerator > 0 && denominator > 0 ? numerator / denominator : 0;
    verdict(results, target, format("%.2f×", ratio), ratio, least, false);
}

// Ends in a space so that the contender's name can follow directly: 0.2 becomes "0.2 × ".
std::string times(double factor) { return format("%.1f", factor) + " × "; }

void judgeThroughput(const Counts &counts, Results &results)
{
    // Results are looked up by text: scenario, configuration, contender and metric must be spelled
    // exactly as they were when the figure was recorded, or the verdict fails as unmeasured.
    const std::string throughput = "1. throughput";
    auto rate = [&](const std::string &config, const char *contender, const char *metric = "messages/s") {
        return results.median(throughput, config, contender, metric);
    };
    // Three sizes with one and four posters make six cases: six verdicts against zmq, and three
    // against the lock-free queue.
    for (uint32_t size : {0u, 64u, 1024u})
        for (int posters : {1, 4}) {
            const std::string config = caseName(size, posters, 1);
            // The lock-free queue keeps no order across posters, the bus
            // must: it is a bound only for one poster.
            if (posters == 1)
                atLeast(results, "bus ≥ 1.0 × lockfree, " + config, rate(config, "bus"), rate(config, "lockfree"),
                        1.0);
            atLeast(results, "bus ≥ 1.5 × zmq, " + config, rate(config, "bus"), rate(config, "zmq"), 1.5);
        }
    struct CopyBound {
        uint32_t size;
        int posters;
        double least;
    };
    // Large payloads are judged by bytes per second against plain copying, with a bound for each
    // case. At 1048576 bytes and four posters, a memcpy figure of 10 GB/s asks at least 7 GB/s of
    // the bus.
    for (const CopyBound bound : {CopyBound{65536, 1, 0.85}, CopyBound{65536, 4, 0.5}, CopyBound{1048576, 1, 0.85},
                                  CopyBound{1048576, 4, 0.7}}) {
        const std::string config = caseName(bound.size, bound.posters, 1);
        atLeast(results, "bus ≥ " + format("%.2g", bound.least) + " × memcpy bandwidth, " + config,
                rate(config, "bus", "bytes/s"), rate(config, "memcpy", "bytes/s"), bound.least);
    }
    // These sizes come from the run's own counts, so the number of verdicts varies with them. If
    // one subscriber gets 1,000,000 messages/s, four need 250,000, which is the same number of
    // deliveries.
    for (uint32_t size : counts.payloadSizes)
        for (int posters : {1, 4}) {
            // Four subscribers cost less than four times one: more than a
            // quarter of the one-subscriber message rate.
            atLeast(results,
                    "bus 4 subscribers > 1/4 of 1 subscriber rate, payload " + std::to_string(size) + ", " +
                        std::to_string(posters) + " poster(s)",
                    rate(caseName(size, posters, 4), "bus"), rate(caseName(size, posters, 1), "bus"), 0.25);
        }
}

void judgeLatencyAndIdle(Results &results)
{
    const std::string latency = "2. latency, post to Write entry";
    // The median must be at most a fifth of zmq's, while the 99th percentile may equal it. With a
    // p50 of 2 µs against 20 µs the ratio is 0.10, which passes.
    for (auto [quantile, most] : {std::pair{"p50", 0.2}, std::pair{"p99", 1.0}}) {
        const std::string config = std::string("paced 10,000 msg/s, ") + quantile;
        const double bus = results.median(latency, config, "bus", "µs");
        const double zmq = results.median(latency, config, "zmq", "µs");
        // Stays 0 when either latency is missing, which verdict then fails although 0 lies under
        // the bound.
        const double ratio = bus > 0 && zmq > 0 ? bus / zmq : 0;
        verdict(results, std::string(quantile) + " latency at paced 10,000 msg/s ≤ " + times(most) + "zmq",
                format("bus %.1f µs, zmq %.1f µs (%.2f×)", bus, zmq, ratio), ratio, most, true);
    }
    // This figure bypasses verdict, which would fail a share of 0. The find call tells a recorded
    // 0 from a missing entry, and the comparison is strict: exactly 0.5 fails.
    const double idle =
        results.median("7. idle", "whole process, bus started, nothing posted", "bus", "% of one core");
    // An idle share of 0 is a measurement too: the bound is checked on the value plus one.
    results.addVerdict({"idle CPU < 0.5 % of a core (whole process)", format("%.2f %% of one core", idle),
                        results.find("7. idle", "whole process, bus started, nothing posted", "bus",
                                     "% of one core") != nullptr &&
                            idle < 0.5,
                        idle, 0.5});
}

void judgeGrowth(const Counts &counts, Results &results)
{
    const std::string growth = "5. cost growth (64 B)";
    // The arguments are the light load, then the heavy one. If the bus manages 2,000,000
    // messages/s under the light load, 1,900,000 under the heavy one gives 0.95 and passes.
    auto grows = [&](const std::string &small, const std::string &large) {
        atLeast(results, "bus, " + large + " ≥ 0.9 × " + small, results.median(growth, large, "bus", "messages/s"),
                results.median(growth, small, "bus", "messages/s"), 0.9);
    };
    grows(std::to_string(counts.fewHeld) + " payloads held", std::to_string(counts.manyHeld) + " payloads held");
    grows("stream, " + std::to_string(counts.fewAdmissions) + " other admissions open",
          "stream, " + std::to_string(counts.manyAdmissions) + " other admissions open");
    // Both labels get the same prefix, so each series is compared only with itself.
    for (const std::string prefix : {"", "replies, ", "kept and released, "})
        grows(prefix + std::to_string(counts.fewRequestIds) + " request IDs ever opened",
              prefix + std::to_string(counts.manyRequestIds) + " request IDs ever opened");
}

void judgeMemory(const Counts &counts, Results &results)
{
    // The label contains the message count, so it must be built from the same counts the measuring
    // run used.
    const double bytes = results.median("6. memory (64 B payloads)",
                                        std::to_string(counts.queuedMessages) + " messages waiting", "bus",
                                        "bytes per queued message");
    // Here lower is better, and exactly 272 still passes. For a 64-byte payload that leaves 208
    // bytes for everything else.
    verdict(results, "bus bytes per queued 64 B message ≤ " + format("%.0f", QUEUED_BYTES_BEFORE) + " (before)",
            format("%.0f bytes", bytes), bytes, QUEUED_BYTES_BEFORE, true);
}

// The bus's own share of a camera's cost: its delivery thread per 25 fps
// stream, at most 0.1 % of one core.
void judgeFrames(Results &results)
{
    const std::string frames = "8. frame streams (25 fps, 41 KB frames)";
    const std::string metric = "delivery thread, % of one core per stream";
    for (const char *config : {"1 stream", "8 streams"}) {
        if (results.find(frames, config, "bus", metric) == nullptr)
            continue;
        const double share = results.median(frames, config, "bus", metric);
        verdict(results, std::string("delivery thread ≤ 0.1 % of a core per 25 fps stream, ") + config,
                format("%.3f %% of one core", share), share, 0.1, true);
    }
}

// ZeroMQ's zero-copy contender with the same source of buffers as the bus's
// way: the external post's rings of buffers have a ZeroMQ contender of
// their own (results of a tree without it compare with the plain one).
const char *zeroCopyPeer(const Results &results, const std::string &scenario, const std::string &config,
                         const std::string &way)
{
    const char *ring = "zmq zero-copy ring";
    if (way == "bus external" && results.find(scenario, config, ring, "bytes/s") != nullptr)
        return ring;
    return "zmq zero-copy";
}

// Moving a frame without a copy: the adopted and external posts at least
// 1.5 times ZeroMQ's zero-copy messages and at least memcpy (bytes/s).
void judgeHandover(const Counts &counts, Results &results)
{
    const std::string handover = "9. zero-copy posts (1 subscriber)";
    for (uint32_t size : counts.handoverSizes)
        for (int posters : {1, 4}) {
            const std::string config = caseName(size, posters, 1);
            if (results.find(handover, config, "memcpy", "bytes/s") == nullptr)
                continue;
            for (const char *way : {"bus adopt", "bus external"}) {
                const double bus = results.median(handover, config, way, "bytes/s");
                atLeast(results, std::string(way) + " ≥ 1.5 × zmq zero-copy, " + config, bus,
                        results.median(handover, config, zeroCopyPeer(results, handover, config, way), "bytes/s"),
                        1.5);
                atLeast(results, std::string(way) + " ≥ 1.0 × memcpy bandwidth, " + config, bus,
                        results.median(handover, config, "memcpy", "bytes/s"), 1.0);
            }
        }
}

// Memory follows the queue's depth: with a steady backlog, the allocator's
// bytes and the growth of RSS at most twice the bytes queued.
void judgeBacklog(const Counts &counts, Results &results)
{
    const std::string backlog = "10. steady backlog (64 B payloads, 1 poster, 4 subscribers)";
    const std::string config = std::to_string(counts.backlogMessages) + " messages, about " +
                               std::to_string(counts.backlogDepth) + " queued";
    if (results.find(backlog, config, "bus", "allocated bytes / bytes queued") == nullptr)
        return;
    for (const char *measure : {"allocated bytes", "RSS growth"}) {
        const double ratio = results.median(backlog, config, "bus", std::string(measure) + " / bytes queued");
        verdict(results, std::string("steady backlog: ") + measure + " ≤ 2 × bytes queued, " + config,
                format("%.2f×", ratio), ratio, 2.0, true);
    }
}

// The server's CPU per camera against one ffmpeg segmenter's, when both
// were measured.
void againstFfmpeg(Results &results, const std::string &target, const std::string &scenario,
                   const std::string &config, const std::string &contender)
{
    const std::string server = "server, % of a core per camera";
    if (results.find(scenario, config, "ffmpeg segment", server) == nullptr)
        return;
    const double whole = results.median(scenario, config, contender, server);
    const double ffmpeg = results.median(scenario, config, "ffmpeg segment", server);
    verdict(results, target + ", " + config, format("%.3f %% against %.3f %%", whole, ffmpeg), whole, ffmpeg, true);
}

// Cameras per core: the whole server per camera no more than one ffmpeg
// segmenter per camera, the delivery thread at most 0.1 % of a core per
// camera, and no frame lost with 64 cameras.
void judgeCameras(const Counts &counts, Results &results)
{
    const std::string cameras = "11. cameras per core (1080p25 H.264 clip, null muxer)";
    const std::string server = "server, % of a core per camera";
    for (int streams : counts.cameraStreams) {
        const std::string config = std::to_string(streams) + (streams == 1 ? " camera" : " cameras");
        if (results.find(cameras, config, "bus", server) == nullptr)
            continue;
        againstFfmpeg(results, "server per camera ≤ ffmpeg segmenter per camera", cameras, config, "bus");
        const double delivery =
            results.median(cameras, config, "bus", "delivery thread (and null muxer), % of a core per camera");
        verdict(results, "delivery thread ≤ 0.1 % of a core per camera, " + config,
                format("%.3f %% of one core", delivery), delivery, 0.1, true);
    }
    const Series *lost = results.find(cameras, "64 cameras", "bus", "frames lost");
    if (lost != nullptr) {
        double most = 0;
        for (double sample : lost->samples)
            most = std::max(most, sample);
        results.addVerdict({"64 cameras, no frame lost", format("%.0f lost", most), most == 0, most, 0});
    }
}

// The same through the real server: the whole server per camera no more
// than one ffmpeg segmenter per camera, the delivery thread (the bus's own
// share) at most 0.1 % of a core per camera, and no frame lost in any run.
void judgeServerCameras(const Counts &counts, Results &results)
{
    const std::string cameras = "11b. cameras per core, real server (camera.so, segment_recorder.so)";
    const std::string server = "server, % of a core per camera";
    for (int streams : counts.serverCameraStreams) {
        const std::string config = std::to_string(streams) + (streams == 1 ? " camera" : " cameras");
        if (results.find(cameras, config, "zelkserver", server) == nullptr)
            continue;
        againstFfmpeg(results, "whole server per camera ≤ ffmpeg per camera, real server", cameras, config,
                      "zelkserver");
        const double delivery = results.median(cameras, config, "zelkserver", "delivery thread, % of a core per camera");
        verdict(results, "bus's own share ≤ 0.1 % of a core per camera, real server, " + config,
                format("%.3f %% of one core", delivery), delivery, 0.1, true);
        const Series *lost = results.find(cameras, config, "zelkserver", "frames lost");
        double most = 0;
        for (double sample : lost->samples)
            most = std::max(most, sample);
        results.addVerdict({"no frame lost, real server, " + config, format("%.0f lost", most), most == 0, most, 0});
    }
}

} // namespace

void judge(const Counts &counts, Results &results)
{
    judgeThroughput(counts, results);
    judgeLatencyAndIdle(results);
    judgeGrowth(counts, results);
    judgeMemory(counts, results);
    judgeFrames(results);
    judgeHandover(counts, results);
    judgeBacklog(counts, results);
    judgeCameras(counts, results);
    judgeServerCameras(counts, results);
}

} // namespace bench
