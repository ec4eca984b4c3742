// test_camera_config.cpp - cameras.conf as the camera plugin reads it: the
// sections it takes, the lines it refuses (with file and line, never a
// password), and the URL forms it opens and logs.
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "camera_config.h"

namespace {

class ConfFile {
public:
    explicit ConfFile(const std::string &text)
    {
        char name[] = "/tmp/cameras-conf-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path = name;
        std::ofstream(path) << text;
    }
    ~ConfFile() { std::remove(path.c_str()); }
    std::string path;
};

} // namespace

TEST(CamerasConf, SectionsBecomeCamerasWithTheirDefaults)
{
    ConfFile file("# two cameras\n\n[front]\nurl rtsp://10.0.0.5/stream1\n"
                  "[yard-2]\n  url   rtsp://10.0.0.6:8554/h264  \ntransport udp\nliveness 4\n"
                  "username admin\npassword p@ss word\n");
    const CamerasResult read = readCamerasConf(file.path);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.cameras.size(), 2u);
    EXPECT_EQ(read.cameras[0].name, "front");
    EXPECT_EQ(read.cameras[0].transport, "");
    EXPECT_EQ(read.cameras[0].livenessSeconds, 10);
    EXPECT_EQ(read.cameras[1].url, "rtsp://10.0.0.6:8554/h264");
    EXPECT_EQ(read.cameras[1].transport, "udp");
    EXPECT_EQ(read.cameras[1].livenessSeconds, 4);
    EXPECT_EQ(openUrl(read.cameras[1]), "rtsp://admin:p%40ss%20word@10.0.0.6:8554/h264");
    EXPECT_EQ(shownUrl(openUrl(read.cameras[1])), "rtsp://10.0.0.6:8554/h264");
    EXPECT_TRUE(readCamerasConf("/nonexistent/cameras.conf").cameras.empty());
}

TEST(CamerasConf, BadLinesRefuseTheFileNamingTheLineButNoSecret)
{
    struct Case {
        const char *text;
        int line;
        const char *says;
    } cases[] = {
        {"url rtsp://a/\n", 1, "outside"},
        {"[a]\nurl rtsp://a/\ncolour red\n", 3, "unknown key"},
        {"[a]\nurl rtsp://a/\n[a]\nurl rtsp://b/\n", 3, "twice"},
        {"[a]\npassword s3cret\n", 1, "no url"},
        {"[a]\nurl rtsp://a/\ntransport http\n", 3, "tcp or udp"},
        {"[a]\nurl rtsp://a/\nliveness 0\n", 3, "liveness"},
        {"[a]\nurl rtsp://a/\npassword s3cret\npassword s3cret\n", 4, "twice"},
        {"[a]\nurl\n", 2, "no value"},
        {"[a b]\n", 1, "section"},
        {"[a]\nurl rtsp://a/\npassword s3\x01" "cret\n", 3, "control"},
    };
    for (const Case &c : cases) {
        ConfFile file(c.text);
        const CamerasResult read = readCamerasConf(file.path);
        EXPECT_TRUE(read.cameras.empty()) << c.text;
        EXPECT_EQ(read.error.rfind(file.path + ":" + std::to_string(c.line) + ": ", 0), 0u)
            << c.text << " -> " << read.error;
        EXPECT_NE(read.error.find(c.says), std::string::npos) << read.error;
        EXPECT_EQ(read.error.find("s3"), std::string::npos) << read.error;
    }
}

TEST(CamerasConf, ShownUrlLeavesOutEveryCredential)
{
    struct Case {
        const char *url;
        const char *shown;
    } cases[] = {
        {"rtsp://user:pw@cam/x", "rtsp://cam/x"},
        {"rtsp://user:p@w@cam:554/x", "rtsp://cam:554/x"},
        {"rtsp://cam/x@y", "rtsp://cam/x@y"},
        {"/var/lib/video.mp4", "/var/lib/video.mp4"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shownUrl(c.url), c.shown) << c.url;
    CameraConfig own;
    own.url = "rtsp://user:pw@cam/x";
    own.username = "other";
    EXPECT_EQ(openUrl(own), own.url) << "a URL that names its user keeps it";
}

TEST(CamerasConf, TheShippedFileListsNoCamera)
{
    const CamerasResult read = readCamerasConf(SHIPPED_CAMERAS_CONF);
    EXPECT_EQ(read.error, "");
    EXPECT_TRUE(read.cameras.empty());
}
