// test_examples.cpp - the video source and recorder examples in the real
// server: what they log reaches the server's log, and they load in a host
// that does not export it.
#include <dlfcn.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/server_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const char *const EXAMPLES[] = {VIDEOSOURCE_PLUGIN_PATH, RECORDER_PLUGIN_PATH};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Their lines come through the server's log, with the plugin's file name in
// front, so that the daemon writes them to syslog like its own.
TEST(ExamplePlugins, VideoSourceAndRecorderLogThroughTheServer)
{
    ServerCopy copy;
    fs::create_directory(copy.dir() + "/plugins");
    for (const char *example : EXAMPLES)
        fs::copy_file(example, copy.dir() + "/plugins/" + fs::path(example).filename().string());
    Launched run(foregroundRun(copy));
    ASSERT_TRUE(waitUntil([&] { return contains(run.out(), "press any key"); }, 20000))
        << run.err();
    // The source asks the recorder for its status 5 s after the first frame
    // and logs the answer.
    ASSERT_TRUE(waitUntil([&] { return contains(run.err(), "videosource.so: recorder status: frames "); },
                          30000))
        << run.err();
    run.closeStdin();
    EXPECT_EQ(run.wait(30000), 0) << run.err();
    const std::string log = run.err();
    EXPECT_TRUE(contains(log, "recorder.so: recording to recordings/segment-")) << log;
    EXPECT_TRUE(contains(log, "recorder.so: stopped after ")) << log;
}

// This test program exports no zelkserver_log: the examples' reference to
// it is weak, so they load here all the same (and would log to standard
// error).
TEST(ExamplePlugins, LoadInAHostWithoutTheServersLog)
{
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "zelkserver_log"), nullptr);
    for (const char *example : EXAMPLES) {
        SCOPED_TRACE(example);
        void *library = dlopen(example, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library, nullptr) << dlerror();
        if (library != nullptr)
            dlclose(library);
    }
}

} // namespace
