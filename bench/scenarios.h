// scenarios.h - the benchmark's scenarios, each run with every contender in
// turn (the order rotates from one repetition to the next).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus_contender.h"
#include "references.h"
#include "results.h"
#include "timed_runs.h"

namespace bench {

struct Counts {
    int repetitions = 7;
    int memoryRepetitions = 3;
    std::vector<uint32_t> payloadSizes = {0, 64, 1024, 65536, 1048576};
    uint64_t smallMessages = 300000; // payloads up to 1 KiB
    uint64_t mediumMessages = 30000; // 64 KiB
    uint64_t largeMessages = 3000;   // 1 MiB
    uint64_t pacedMessages = 2000;   // at 10,000 per second
    uint64_t fullLoadMessages = 200000;
    uint64_t streamMessages = 200000;
    uint64_t roundTrips = 2000;
    uint64_t replies = 20000;
    uint32_t fewAdmissions = 10, manyAdmissions = 10000;
    uint32_t fewRequestIds = 10, manyRequestIds = 100000;
    uint32_t fewHeld = 1, manyHeld = 1000;
    uint64_t releasedMessages = 100000; // each kept by a subscriber and released
    uint64_t queuedMessages = 1000000; // memory: messages waiting at once
    std::vector<uint32_t> handoverSizes = {65536, 1048576, 4194304}; // zero-copy posts
    uint64_t backlogMessages = 10000000; // steady backlog: posted in all
    uint64_t backlogDepth = 100000;      // ... with about this many queued
    double frameSeconds = 4;           // frame streams: each run's length
    std::vector<int> cameraStreams = {1, 8, 32, 64}; // cameras per core
    double cameraClipSeconds = 8;      // the clip's length
    double cameraSeconds = 8;          // each run's length
    bool cameraBeside = true;          // the ffmpeg segmenters too
    std::vector<int> serverCameraStreams = {1, 8, 32, 64}; // the same through the real server
    double serverCameraSeconds = 20;   // its clip's length, so each run's
    int frameRepetitions = 3;
    int64_t timeoutMs = 60000;
    Pinning pinning; // --pin: fixed cores for posting and delivering threads

    // A run with the common settings (time-out, pinning).
    RunSpec plan() const;
    uint64_t messagesFor(uint32_t payloadSize) const;
    static Counts smoke();
};

struct Contenders {
    BusContender bus;
    BareHandoff bare, bareBack;
    LockFreeQueue lockFree, lockFreeBack;
    ZmqInproc zmq, zmqBack;
    uint32_t nextRequestId = 1;

    std::vector<Contender *> queues() { return {&bus, &bare, &lockFree, &zmq}; }
    // Pins every delivering thread to the pinning's delivery core (the bus's
    // again after each fresh core) and the bus plugins' own threads to its
    // helper core. False when one was refused.
    bool pin(const Pinning &pinning);
};

void runThroughput(Contenders &all, const Counts &counts, Results &results);
void runLatency(Contenders &all, const Counts &counts, Results &results);
void runStreams(Contenders &all, const Counts &counts, Results &results);
void runRequests(Contenders &all, const Counts &counts, Results &results);
void runCostGrowth(Contenders &all, const Counts &counts, Results &results);
void runIdle(Contenders &all, Results &results);
// Memory against the queue's depth with a steady backlog (a child process).
void runBacklog(const std::string &program, const Counts &counts, Results &results);
// The child's side: prints "BACKLOG <bytes queued> <allocated> <RSS growth> <depth>".
int backlogChild(uint64_t messages, uint64_t backlog);
// Zero-copy posts (adopt, external) beside ZeroMQ's zero-copy and memcpy.
void runHandover(Contenders &all, const Counts &counts, Results &results);
// Cameras per core: a 1080p25 H.264 clip (made with ffmpeg in out) at its
// real rate, N streams, beside N ffmpeg segmenters.
void runCameras(Contenders &all, const Counts &counts, const std::string &out, Results &results);
// Cameras per core through the real server binary with camera.so and
// segment_recorder.so (the clip as a file camera), beside N ffmpeg
// segmenters on the same clip.
void runServerCameras(const Counts &counts, const std::string &out, Results &results);
// Paced frame streams: the delivery thread's CPU per 25 fps stream.
void runFrames(Contenders &all, const Counts &counts, Results &results);
// Each contender in a child process of its own (peak RSS is per process).
void runMemory(const std::string &program, const Counts &counts, Results &results);
// The child's side: prints "MEMORY <bytes per queued message> <peak RSS KiB>".
int memoryChild(const std::string &contender, uint64_t messages);
void judge(const Counts &counts, Results &results);
// What a profile run sets up before it measures, as the cost-growth cases do.
struct ProfileSetup {
    uint32_t requestIds = 0; // opened and completed beforehand
    uint32_t held = 0;       // payloads the first subscriber keeps (0: none)
    bool replies = false;    // replies back to back instead of plain posts
    std::string handover;    // "adopt", "external" (a ring of buffers per poster) or "external-malloc"
                             // (a malloc per message): posted without a copy (empty: copied)
};

// A contender posting into the bus's receivers without a copy: way is
// "adopt", "external" or "external-malloc" (null for any other).
std::unique_ptr<Contender> handoverContender(BusContender &bus, const std::string &way);

// Ten throughput runs of the bus alone, each figure on standard error; with
// a scrape port, the status endpoint is loaded and read once a second.
int profileBus(uint32_t payloadSize, int posters, int subscribers, uint64_t messages,
               const Pinning &pinning, int scrapePort = 0, const ProfileSetup &setup = {});

std::string caseName(uint32_t payloadSize, int posters, int subscribers);

} // namespace bench
