// test_segment_recorder.cpp - the segment recorder's parts on real H.264
// (made by ffmpeg, read back with libavformat): segment names, a slow disk
// that makes the queue drop to the next key frame, and closing what a crash
// left half-written. Every file is judged by ffprobe and ffmpeg.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "recorder_config.h"
#include "segment_file.h"
#include "segment_store.h"
#include "stream_recorder.h"
#include "write_latency.h"

namespace fs = std::filesystem;

namespace {

struct Frame {
    ZelkFrameHeader header;
    std::vector<uint8_t> payload; // header + data, as the bus carries it
};

struct Clip {
    ZelkStreamParameters parameters;
    std::vector<uint8_t> extradata;
    std::vector<Frame> frames;
};

std::string run(const std::string &command)
{
    std::string out;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    if (pipe != nullptr)
        pclose(pipe);
    return out;
}

// 150 frames at 25/s, a key frame every 25, no B-frames.
Clip makeClip(const std::string &dir)
{
    const std::string source = dir + "/source.mp4";
    run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 150 -c:v libx264 "
        "-g 25 -bf 0 -pix_fmt yuv420p -y " + source);
    Clip clip;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, source.c_str(), nullptr, nullptr) < 0)
        return clip;
    avformat_find_stream_info(format, nullptr);
    const AVStream *video = format->streams[0];
    clip.parameters = zelk_stream_parameters(0x00434101u, "bench");
    clip.parameters.generation = 1;
    clip.parameters.codec = ZELK_CODEC_H264;
    clip.parameters.width = uint32_t(video->codecpar->width);
    clip.parameters.height = uint32_t(video->codecpar->height);
    clip.parameters.frameRateNum = 25;
    clip.parameters.timeBaseNum = uint32_t(video->time_base.num);
    clip.parameters.timeBaseDen = uint32_t(video->time_base.den);
    clip.extradata.assign(video->codecpar->extradata, video->codecpar->extradata + video->codecpar->extradata_size);
    AVPacket *packet = av_packet_alloc();
    int64_t wall = int64_t(1767225600) * 1000000000; // 2026-01-01
    while (av_read_frame(format, packet) >= 0) {
        Frame frame;
        frame.header = zelk_frame_header(clip.parameters.streamId);
        frame.header.dts = packet->dts;
        frame.header.pts = packet->pts;
        frame.header.duration = packet->duration;
        frame.header.timeBaseNum = clip.parameters.timeBaseNum;
        frame.header.timeBaseDen = clip.parameters.timeBaseDen;
        frame.header.flags = (packet->flags & AV_PKT_FLAG_KEY) ? ZELK_FRAME_KEY : 0;
        frame.header.sequence = clip.frames.size();
        frame.header.parametersGeneration = 1;
        frame.header.wallNs = wall;
        frame.header.monotonicNs = wall - int64_t(1000) * 1000000000;
        wall += 40000000;
        frame.header.dataSize = uint32_t(packet->size);
        frame.payload.resize(sizeof frame.header + size_t(packet->size));
        zelk_media_pack(frame.payload.data(), frame.payload.size(), &frame.header, sizeof frame.header,
                        packet->data, size_t(packet->size));
        clip.frames.push_back(std::move(frame));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return clip;
}

int probedFrames(const std::string &path)
{
    const std::string out = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " + path);
    return std::atoi(out.c_str());
}

std::string decodeErrors(const std::string &path)
{
    return run("ffmpeg -nostdin -v error -i " + path + " -f null -");
}

class RecorderParts : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/segment-recorder-XXXXXX";
        dir = mkdtemp(name);
        clip = makeClip(dir);
        ASSERT_EQ(clip.frames.size(), 150u) << "ffmpeg with libx264 made no clip";
        fs::create_directory(dir + "/out");
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<std::string> files(const std::string &sub) const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir + "/" + sub))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
    Clip clip;
};

} // namespace

TEST(SegmentNames, OnlyTheRecordersOwnNamesAreSegments)
{
    struct Case {
        const char *name;
        bool segment;
        bool part;
    } cases[] = {
        {"front-20270103-053500.mp4", true, false},
        {"front-door_2-20270103-053500-1.mp4", true, false},
        {".front-20270103-053500.mp4.part", false, true},
        {"front-20270103-053500.mp4.part", false, false},
        {"front-2027013-053500.mp4", false, false},
        {"-20270103-053500.mp4", false, false},
        {"holiday.mp4", false, false},
        {"fr ont-20270103-053500.mp4", false, false},
        {"front-20270103-053500.mkv", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isSegmentName(c.name), c.segment) << c.name;
        EXPECT_EQ(isPartName(c.name), c.part) << c.name;
    }
    EXPECT_EQ(segmentBaseName("front", int64_t(1767225600) * 1000000000 + 999999999), "front-20260101-000000");
}

// The write latency's percentiles against the exact ones: exact below
// 16 µs, at most 1/16 above from there on, never above the largest; a
// cleared histogram starts again.
TEST(WriteLatencyFigures, PercentilesStayWithinAStepOfTheExactOnes)
{
    struct Case {
        const char *what;
        std::vector<int64_t> microseconds;
    } cases[] = {
        {"small, exact", {3, 1, 2, 15, 0}},
        {"one value", {1234}},
        {"spread over powers of two", {17, 40, 90, 150, 400, 900, 2000, 5000, 70000, 6000000}},
        {"a long tail", std::vector<int64_t>(990, 120)},
    };
    cases[3].microseconds.insert(cases[3].microseconds.end(), 10, 50000);
    for (Case &c : cases) {
        WriteLatency latency;
        for (int64_t us : c.microseconds)
            latency.add(us * 1000 + 999); // the nanoseconds below a microsecond do not count
        std::vector<int64_t> sorted = c.microseconds;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(latency.frames(), sorted.size()) << c.what;
        EXPECT_EQ(latency.maxUs(), uint64_t(sorted.back())) << c.what;
        for (double fraction : {0.5, 0.9, 0.99, 1.0}) {
            const size_t rank = std::max<size_t>(1, size_t(std::ceil(fraction * double(sorted.size()))));
            const uint64_t exact = uint64_t(sorted[rank - 1]);
            const uint64_t shown = latency.percentileUs(fraction);
            EXPECT_GE(shown, exact) << c.what << " at " << fraction;
            EXPECT_LE(shown, exact < 16 ? exact : exact + exact / 16) << c.what << " at " << fraction;
            EXPECT_LE(shown, latency.maxUs()) << c.what;
        }
    }
    WriteLatency latency;
    latency.add(-5000); // a capture time after the write (another clock): 0, not a huge value
    EXPECT_EQ(latency.maxUs(), 0u);
    latency.clear();
    EXPECT_EQ(latency.frames(), 0u);
    EXPECT_EQ(latency.percentileUs(0.5), 0u);
}

TEST_F(RecorderParts, ASlowDiskDropsToTheNextKeyFrameAndTheFileStillDecodes)
{
    RecorderConfig config;
    config.directory = dir + "/out";
    config.segmentSeconds = 60; // one file for the whole clip
    size_t oneSecond = 0;
    for (size_t i = 0; i < 25; ++i)
        oneSecond += clip.frames[i].payload.size();
    config.queueBytes = int64_t(oneSecond * 3 / 2);

    // The first write waits until the whole clip has been offered.
    std::mutex mutex;
    std::condition_variable wake;
    bool held = true;
    std::atomic<int> releases{0};
    StreamHooks hooks;
    hooks.release = [&](const uint8_t *) { ++releases; };
    std::vector<SegmentInfo> closed;
    hooks.closed = [&](const SegmentInfo &info) { closed.push_back(info); };
    hooks.beforeWrite = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return !held; });
    };
    StreamRecorder recorder(config, hooks);
    std::vector<uint8_t> parameters(sizeof clip.parameters + clip.extradata.size());
    clip.parameters.extradataSize = uint32_t(clip.extradata.size());
    zelk_media_pack(parameters.data(), parameters.size(), &clip.parameters, sizeof clip.parameters,
                    clip.extradata.data(), clip.extradata.size());
    ASSERT_TRUE(recorder.takeParameters(parameters.data(), uint32_t(parameters.size())));

    std::vector<bool> kept;
    for (const Frame &frame : clip.frames)
        kept.push_back(recorder.takeFrame(frame.header, frame.payload.data(), uint32_t(frame.payload.size())));
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
        wake.notify_all();
    }
    recorder.stop();

    // Once a frame is dropped, every frame up to the next key frame is too.
    int keptCount = 0;
    bool droppedAny = false;
    for (size_t i = 0; i < kept.size(); ++i) {
        keptCount += kept[i];
        if (i > 0 && !kept[i - 1] && kept[i]) {
            EXPECT_TRUE(clip.frames[i].header.flags & ZELK_FRAME_KEY) << "kept P-frame " << i << " after a drop";
        }
        droppedAny |= !kept[i];
    }
    ASSERT_TRUE(droppedAny) << "the held writer never made the queue drop";
    EXPECT_EQ(releases.load(), keptCount + 1); // and the parameters
    EXPECT_EQ(recorder.counters().dropped.load(), uint64_t(150 - keptCount));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].frames, uint64_t(keptCount));
    EXPECT_EQ(closed[0].dropped, uint64_t(150 - keptCount));
    EXPECT_EQ(probedFrames(closed[0].path), keptCount);
    EXPECT_EQ(decodeErrors(closed[0].path), "");
}

TEST_F(RecorderParts, AHalfWrittenSegmentIsCutBackToItsLastWholeFragment)
{
    std::string error;
    auto file = SegmentFile::open(dir + "/out", clip.parameters, clip.extradata, clip.frames[0].header, error);
    ASSERT_TRUE(file) << error;
    for (const Frame &frame : clip.frames)
        ASSERT_TRUE(file->write(frame.header, frame.payload.data() + sizeof frame.header, frame.header.dataSize, error))
            << error;
    SegmentInfo whole;
    ASSERT_TRUE(file->close(0, whole, error)) << error;
    const uintmax_t size = fs::file_size(whole.path);
    const FragmentScan scan = scanFragments(whole.path);
    EXPECT_EQ(scan.frames, 150u);

    // Cut where a crash could have cut it: frames are kept in whole key-frame
    // fragments of 25, and a file with none left is removed.
    struct Case {
        uintmax_t cutAt;
        bool kept;
    } cases[] = {{size - 1, true}, {size / 2, true}, {size / 6, true}, {600, false}, {0, false}};
    for (const Case &c : cases) {
        const std::string part = ".bench-20260101-000000.mp4.part";
        fs::remove_all(dir + "/crash");
        fs::create_directory(dir + "/crash");
        fs::copy_file(whole.path, dir + "/crash/" + part);
        fs::resize_file(dir + "/crash/" + part, c.cutAt);
        std::vector<SegmentInfo> closed;
        std::vector<std::string> problems;
        recoverPartials(dir + "/crash", closed, problems);
        ASSERT_EQ(closed.size(), c.kept ? 1u : 0u) << c.cutAt;
        EXPECT_EQ(problems.size(), c.kept ? 0u : 1u) << c.cutAt;
        if (c.kept) {
            EXPECT_EQ(files("crash"), std::vector<std::string>{"bench-20260101-000000.mp4"});
            EXPECT_TRUE(closed[0].recovered);
            EXPECT_EQ(closed[0].frames % 25, 0u) << c.cutAt;
            EXPECT_GT(closed[0].frames, 0u);
            EXPECT_EQ(probedFrames(closed[0].path), int(closed[0].frames)) << c.cutAt;
            EXPECT_EQ(decodeErrors(closed[0].path), "") << c.cutAt;
        } else {
            EXPECT_TRUE(files("crash").empty()) << c.cutAt;
        }
    }
}

TEST_F(RecorderParts, AClosedSegmentIsNeverOverwritten)
{
    std::string error;
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        auto file = SegmentFile::open(dir + "/out", clip.parameters, clip.extradata, clip.frames[0].header, error);
        ASSERT_TRUE(file) << error;
        for (size_t k = 0; k < 25; ++k)
            ASSERT_TRUE(file->write(clip.frames[k].header, clip.frames[k].payload.data() + sizeof(ZelkFrameHeader),
                                    clip.frames[k].header.dataSize, error));
        SegmentInfo info;
        ASSERT_TRUE(file->close(0, info, error)) << error;
        paths.push_back(fs::path(info.path).filename().string());
    }
    // The same start second twice (a clock set back): the second gets a suffix.
    EXPECT_EQ(paths, (std::vector<std::string>{"bench-20260101-000000.mp4", "bench-20260101-000000-1.mp4"}));
    EXPECT_EQ(files("out"), (std::vector<std::string>{"bench-20260101-000000-1.mp4", "bench-20260101-000000.mp4"}));
}

TEST(RecorderConf, TheShippedFileGivesTheDefaultsAndBadLinesAreRefusedByLine)
{
    const RecorderConfigResult shipped = readRecorderConfig(SHIPPED_RECORDER_CONF);
    ASSERT_EQ(shipped.error, "");
    EXPECT_EQ(shipped.config.segmentSeconds, 60);
    EXPECT_EQ(shipped.config.directory, "recordings");

    struct Case {
        const char *text;
        int line;
    } cases[] = {
        {"segment_seconds 0\n", 1},
        {"# x\nsegment_seconds 2\nsegment_seconds 3\n", 3},
        {"min_free_percent 95\n", 1},
        {"queue_bytes 1000\n", 1},
        {"colour red\n", 1},
        {"[camera]\n", 1},
    };
    const std::string path = "/tmp/recorder-conf-" + std::to_string(getpid());
    for (const Case &c : cases) {
        FILE *out = std::fopen(path.c_str(), "w");
        std::fputs(c.text, out);
        std::fclose(out);
        const RecorderConfigResult read = readRecorderConfig(path);
        EXPECT_EQ(read.error.rfind(path + ":" + std::to_string(c.line) + ": ", 0), 0u) << c.text << read.error;
    }
    std::remove(path.c_str());
}

TEST_F(RecorderParts, AWallClockJumpStartsANewSegmentAtTheNextKeyFrame)
{
    RecorderConfig config;
    config.directory = dir + "/out";
    config.segmentSeconds = 60;
    StreamHooks hooks;
    hooks.release = [](const uint8_t *) {};
    std::vector<SegmentInfo> closed;
    hooks.closed = [&](const SegmentInfo &info) { closed.push_back(info); };
    StreamRecorder recorder(config, hooks);
    std::vector<uint8_t> parameters(sizeof clip.parameters + clip.extradata.size());
    clip.parameters.extradataSize = uint32_t(clip.extradata.size());
    zelk_media_pack(parameters.data(), parameters.size(), &clip.parameters, sizeof clip.parameters,
                    clip.extradata.data(), clip.extradata.size());
    ASSERT_TRUE(recorder.takeParameters(parameters.data(), uint32_t(parameters.size())));
    // The wall clock is set an hour ahead before frame 50 (a key frame); the
    // monotonic clock goes on as before.
    for (Frame &frame : clip.frames) {
        if (frame.header.sequence >= 50) {
            frame.header.wallNs += int64_t(3600) * 1000000000;
            std::memcpy(frame.payload.data(), &frame.header, sizeof frame.header);
        }
        ASSERT_TRUE(recorder.takeFrame(frame.header, frame.payload.data(), uint32_t(frame.payload.size())));
    }
    recorder.stop();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].frames, 50u);
    EXPECT_EQ(closed[1].frames, 100u);
    EXPECT_EQ(closed[1].firstSequence, 50u);
    EXPECT_EQ(files("out"), (std::vector<std::string>{"bench-20260101-000000.mp4", "bench-20260101-010002.mp4"}));
    for (const SegmentInfo &info : closed)
        EXPECT_EQ(decodeErrors(info.path), "") << info.path;
}
