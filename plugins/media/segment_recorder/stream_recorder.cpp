// stream_recorder.cpp - the queue between delivery and disk, and the cuts.
#include "stream_recorder.h"

#include <cstring>
#include <sys/statvfs.h>
#include <time.h>

#include "media_thread.h"

namespace {

constexpr int64_t CLOCK_JUMP_NS = 2000000000; // wall against monotonic, beyond this: a new segment

int64_t monotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

StreamRecorder::StreamRecorder(const RecorderConfig &config, StreamHooks hooks)
    : settings(config), hook(std::move(hooks))
{
    thread = std::thread([this] { run(); });
}

StreamRecorder::~StreamRecorder()
{
    stop();
}

bool StreamRecorder::takeParameters(const uint8_t *payload, uint32_t size)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return false;
    queue.push_back(Item{true, payload, size, 0});
    wake.notify_one();
    return true;
}

bool StreamRecorder::takeFrame(const ZelkFrameHeader &header, const uint8_t *payload, uint32_t size)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return false;
    const bool key = header.flags & ZELK_FRAME_KEY;
    // Once a frame is dropped every frame up to the next key frame depends
    // on it: those are dropped too, and the key frame starts again.
    if ((dropping && !key) || queuedBytes + size > uint64_t(settings.queueBytes)) {
        dropping = true;
        ++count.dropped;
        ++droppedSinceQueued;
        return false;
    }
    dropping = false;
    queue.push_back(Item{false, payload, size, droppedSinceQueued});
    droppedSinceQueued = 0;
    queuedBytes += size;
    wake.notify_one();
    return true;
}

void StreamRecorder::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        wake.notify_one();
    }
    if (thread.joinable())
        thread.join();
}

void StreamRecorder::run()
{
    nameThisThread("mux", std::string()); // and the camera's name once its parameters come
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                break;
            item = queue.front();
            queue.pop_front();
        }
        handle(item);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!item.parameters)
                queuedBytes -= item.size;
        }
        hook.release(item.payload);
    }
    closeSegment();
    endRun();
}

void StreamRecorder::handle(const Item &item)
{
    if (item.parameters) {
        ZelkStreamParameters next;
        const uint8_t *data = nullptr;
        size_t size = 0;
        if (zelk_read_parameters(item.payload, item.size, &next, &data, &size) != 0)
            return;
        if (!haveParameters || std::strcmp(parameters.name, next.name) != 0)
            nameThisThread("mux", next.name);
        parameters = next;
        extradata.assign(data, data + size);
        haveParameters = true;
        return;
    }
    ZelkFrameHeader header;
    const uint8_t *data = nullptr;
    size_t size = 0;
    if (zelk_read_frame(item.payload, item.size, &header, &data, &size) != 0)
        return;
    handleFrame(header, data, size, item.droppedBefore);
}

bool StreamRecorder::cutBefore(const ZelkFrameHeader &header) const
{
    if (header.flags & ZELK_FRAME_DISCONTINUITY)
        return true;
    if (header.parametersGeneration != file->generation())
        return true;
    const int64_t offset = header.wallNs - header.monotonicNs;
    if (std::llabs(offset - file->startClockOffsetNs()) > CLOCK_JUMP_NS)
        return true; // the wall clock jumped: the name of this segment no longer fits
    return (header.flags & ZELK_FRAME_KEY) && file->secondsTo(header) >= settings.segmentSeconds;
}

void StreamRecorder::stopWriting(const std::string &error)
{
    writingStopped = true;
    awaitingStart = false; // what comes until the disk has space is lost
    lastSpaceCheckNs = monotonicNs();
    dropFrame();
    if (hook.failed)
        hook.failed(parameters.name, error);
}

void StreamRecorder::dropFrame()
{
    ++count.dropped;
    ++droppedInSegment;
}

bool StreamRecorder::spaceIsBack() const
{
    struct statvfs fs;
    if (statvfs(settings.directory.c_str(), &fs) != 0)
        return false;
    const uint64_t freeBytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    const uint64_t total = uint64_t(fs.f_blocks) * fs.f_frsize;
    const uint64_t need = std::max<uint64_t>(uint64_t(settings.minFreeBytes),
                                             total / 100 * uint64_t(settings.minFreePercent));
    // A margin above the limit, so that writing does not stop again at once.
    return freeBytes > need + std::min<uint64_t>(1u << 20, total / 20);
}

void StreamRecorder::handleFrame(const ZelkFrameHeader &header, const uint8_t *data, size_t size,
                                 uint64_t droppedBefore)
{
    // Frames dropped just before this one belong to the segment being
    // written, also when this frame starts the next.
    droppedInSegment += droppedBefore;
    if (header.flags & ZELK_FRAME_END_OF_STREAM) {
        closeSegment();
        endRun();
        return;
    }
    const bool key = header.flags & ZELK_FRAME_KEY;
    if (file && cutBefore(header))
        closeSegment();
    if (!file) {
        if (!key || !haveParameters || header.parametersGeneration != parameters.generation) {
            // Nothing to start a segment with before a key frame. Waiting for
            // the first one of a run of the stream loses nothing; after a
            // failure the frames are lost and counted.
            if (!awaitingStart)
                dropFrame();
            return;
        }
        if (writingStopped) {
            // Look at the disk at most once a second while it is full.
            const int64_t now = monotonicNs();
            if (now - lastSpaceCheckNs < 1000000000 || !spaceIsBack()) {
                lastSpaceCheckNs = now;
                dropFrame();
                return;
            }
            writingStopped = false;
            if (hook.resumed)
                hook.resumed(parameters.name);
        }
        std::string error;
        file = SegmentFile::open(settings.directory, parameters, extradata, header, error);
        if (!file) {
            stopWriting(error);
            return;
        }
        awaitingStart = false;
    }
    if (hook.beforeWrite)
        hook.beforeWrite();
    std::string error;
    if (!file->write(header, data, size, error)) {
        stopWriting(error);
        // What did not reach a whole fragment on the disk is lost with it.
        const uint64_t written = file->framesWritten();
        SegmentInfo info;
        std::string why;
        if (file->abandon(droppedInSegment, info, why)) {
            info.dropped += written - info.frames;
            count.dropped += written - info.frames;
            ++count.segments;
            droppedInSegment = 0;
            hook.closed(info);
        } else {
            droppedInSegment += written;
            count.dropped += written;
            if (hook.failed)
                hook.failed(parameters.name, why);
        }
        file.reset();
        latency.clear();
        return;
    }
    const int64_t writtenAfterNs = monotonicNs() - header.monotonicNs;
    latency.add(writtenAfterNs);
    runLatency.add(writtenAfterNs);
    ++count.frames;
    count.bytes += size;
}

void StreamRecorder::endRun()
{
    if (hook.latency && runLatency.frames() != 0)
        hook.latency("stream", parameters.name, runLatency);
    runLatency.clear();
}

void StreamRecorder::closeSegment()
{
    if (!file)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping && queue.empty()) {
            droppedInSegment += droppedSinceQueued; // the drops after the last frame written
            droppedSinceQueued = 0;
        }
    }
    SegmentInfo info;
    std::string error;
    const bool closed = file->close(droppedInSegment, info, error);
    file.reset();
    droppedInSegment = 0;
    awaitingStart = true;
    if (closed) {
        ++count.segments;
        hook.closed(info);
        if (hook.latency)
            hook.latency("segment", parameters.name, latency);
    } else if (hook.failed) {
        hook.failed(parameters.name, error);
    }
    latency.clear();
}
