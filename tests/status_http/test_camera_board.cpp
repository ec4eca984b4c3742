// The status endpoint's camera figures: event lines as the media plugins
// write them, and what the board makes of events, frames and source rows.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "camera_board.h"

namespace {

CameraEvent parsed(const std::string &line)
{
    return parseCameraEvent(line.data(), line.size());
}

ZelkPluginStatistics source(uint32_t id, const char *name)
{
    ZelkPluginStatistics row = zelk_plugin_statistics_block();
    row.id = id;
    std::strncpy(row.name, name, sizeof row.name - 1);
    std::strncpy(row.fileName, "camera.so", sizeof row.fileName - 1);
    return row;
}

void take(CameraBoard &board, const std::string &line)
{
    board.takeEvent(line.data(), line.size());
}

} // namespace

TEST(CameraBoard, EventLinesAreReadByKindCameraAndFields)
{
    const struct {
        const char *line;
        CameraEvent::Kind kind;
        const char *camera;
        uint64_t dropped;
        int64_t endSeconds; // -1: no end
        const char *path;
    } cases[] = {
        {"stream lost camera=gate reason=no frame for 3 s", CameraEvent::LOST, "gate", 0, -1, ""},
        {"stream restored camera=gate after=4.2", CameraEvent::RESTORED, "gate", 0, -1, ""},
        {"segment closed camera=front start=2027-01-03T06:40:00Z end=2027-01-03T06:40:02Z frames=50 bytes=9 "
         "dropped=7 first=0 last=49 path=recordings/front 2027.mp4",
         CameraEvent::SEGMENT_CLOSED, "front", 7, 1798958402, "recordings/front 2027.mp4"},
        // An end that is no UTC time is left out, the rest is kept.
        {"segment closed camera=front end=soon dropped=2 path=a", CameraEvent::SEGMENT_CLOSED, "front", 2, -1, "a"},
        // Not the kind's words, or no camera named: nothing for the board.
        {"stream lostly camera=gate", CameraEvent::OTHER, "", 0, -1, ""},
        {"stream lost reason=x", CameraEvent::OTHER, "", 0, -1, ""},
        {"stream lost camera=", CameraEvent::OTHER, "", 0, -1, ""},
        {"segment closed", CameraEvent::OTHER, "", 0, -1, ""},
        {"", CameraEvent::OTHER, "", 0, -1, ""},
    };
    for (const auto &c : cases) {
        const CameraEvent event = parsed(c.line);
        EXPECT_EQ(event.kind, c.kind) << c.line;
        if (c.kind == CameraEvent::OTHER)
            continue;
        EXPECT_EQ(event.camera, c.camera) << c.line;
        EXPECT_EQ(event.dropped, c.dropped) << c.line;
        EXPECT_EQ(event.haveEnd, c.endSeconds >= 0) << c.line;
        if (c.endSeconds >= 0)
            EXPECT_EQ(event.endSeconds, c.endSeconds) << c.line;
        EXPECT_EQ(event.path, c.path) << c.line;
    }
}

TEST(CameraBoard, FiguresJoinFramesAndEventsWithTheSourceRows)
{
    CameraBoard board;
    const std::vector<ZelkPluginStatistics> sources{source(0x10, "front"), source(0x11, "yard")};
    // Nothing yet: both shown, neither connected.
    std::vector<CameraView> shown = board.view(sources);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FALSE(shown[0].connected);
    EXPECT_FALSE(shown[0].haveSegment);

    for (int frame = 0; frame < 50; ++frame)
        board.takeFrame(0x10, 1000);
    board.sample(2.0, sources);
    shown = board.view(sources);
    EXPECT_TRUE(shown[0].connected); // frames came, no event said otherwise
    EXPECT_DOUBLE_EQ(shown[0].framesPerSecond, 25.0);
    EXPECT_DOUBLE_EQ(shown[0].bytesPerSecond, 25000.0);
    EXPECT_FALSE(shown[1].connected);
    EXPECT_DOUBLE_EQ(shown[1].framesPerSecond, 0.0);

    // The rate is of the last step only; a lost stream stays lost until restored.
    take(board, "stream lost camera=front reason=end of stream");
    board.sample(1.0, sources);
    shown = board.view(sources);
    EXPECT_FALSE(shown[0].connected);
    EXPECT_DOUBLE_EQ(shown[0].framesPerSecond, 0.0);
    take(board, "stream restored camera=front after=1.0");
    EXPECT_TRUE(board.view(sources)[0].connected);

    // Dropped frames add up; the last segment is the latest by its end, and
    // a camera's events never touch another.
    take(board, "segment closed camera=front end=2027-01-03T06:40:04Z dropped=3 path=b");
    take(board, "segment closed camera=front end=2027-01-03T06:40:02Z dropped=2 path=a");
    take(board, "stream lost camera=yard reason=x");
    shown = board.view(sources);
    EXPECT_EQ(shown[0].droppedFrames, 5u);
    EXPECT_TRUE(shown[0].haveSegment);
    EXPECT_EQ(shown[0].lastSegmentEndSeconds, 1798958404);
    EXPECT_EQ(shown[0].lastSegmentPath, "b");
    EXPECT_TRUE(shown[0].connected);
    EXPECT_EQ(shown[1].droppedFrames, 0u);
    EXPECT_FALSE(shown[1].haveSegment);
}

TEST(CameraBoard, AStepForgetsWhatNoRegisteredSourceIs)
{
    CameraBoard board;
    const std::vector<ZelkPluginStatistics> sources{source(0x10, "front")};
    board.sample(1.0, sources);
    for (uint32_t id = 0x1000; id < 0x1400; ++id)
        board.takeFrame(id, 1);
    take(board, "stream restored camera=ghost after=1.0");
    board.takeFrame(0x10, 500);
    take(board, "segment closed camera=front end=2027-01-03T06:40:04Z dropped=1 path=a");
    board.sample(1.0, sources);
    // The same ID and name registered later start from nothing.
    const std::vector<ZelkPluginStatistics> later{source(0x10, "front"), source(0x1000, "ghost")};
    const std::vector<CameraView> shown = board.view(later);
    EXPECT_DOUBLE_EQ(shown[0].bytesPerSecond, 500.0);
    EXPECT_EQ(shown[0].droppedFrames, 1u);
    EXPECT_DOUBLE_EQ(shown[1].framesPerSecond, 0.0);
    EXPECT_FALSE(shown[1].connected);
}
