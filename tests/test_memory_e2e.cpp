// test_memory_e2e.cpp - the real server with the real allocator: plugins that
// hold more memory than the threshold make it throttle, unless core.xml
// switches throttling off.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "supervision/supervision.h"
#include "supervision_fakes.h"

namespace fs = std::filesystem;

namespace {

#if defined(ZELK_HAVE_TCMALLOC)

const std::string LOW = "available system memory is low, throttling video";

// The server binary copied into a test home and run in the foreground; its
// standard input stays open until stop(), whose end of input stops it.
class ServerRun {
public:
    explicit ServerRun(const TestHome &home)
    {
        const std::string exe = home.path() + "/zelkserver";
        fs::copy_file(ZELKSERVER_PATH, exe, fs::copy_options::overwrite_existing);
        int input[2];
        if (pipe(input) != 0)
            return;
        const std::string output = home.path() + "/server.out";
        pid = fork();
        if (pid == 0) {
            dup2(input[0], STDIN_FILENO);
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(input[1]);
            execl(exe.c_str(), exe.c_str(), "-d", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(input[0]);
        stdinWriter = input[1];
    }
    ~ServerRun() { stop(); }

    bool running() const { return pid > 0; }

    // Ends the run; true when the server exited with status 0 in time.
    bool stop()
    {
        if (pid <= 0)
            return false;
        close(stdinWriter);
        int status = 0;
        pid_t done = 0;
        waitUntil([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, 20000);
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        return done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid = -1;
    int stdinWriter = -1;
};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

struct E2eCase {
    const char *name;
    const char *coreXml; // nullptr: no core.xml
    bool throttles;
};

TEST(MemoryEndToEnd, AllocationAboveTheThresholdThrottlesUnlessSwitchedOff)
{
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const uint64_t threshold = memoryThresholdFor(true, uint64_t(info.totalram) * info.mem_unit);
    // Two plugins share the excess, so that neither block alone is larger
    // than the machine (heuristic overcommit refuses that).
    const uint64_t share = threshold / 2 + 64 * MiB;

    const E2eCase cases[] = {
        {"setting on by default", nullptr, true},
        {"setting off", "<Zelk><Memory Throttling=\"0\"/></Zelk>", false},
    };
    for (const E2eCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        if (c.coreXml != nullptr)
            home.writeFile("core.xml", c.coreXml);
        home.addFixture("hog1.so", "id 0x201\nallocateBytes " + std::to_string(share) + "\n");
        home.addFixture("hog2.so", "id 0x202\nallocateBytes " + std::to_string(share) + "\n");
        const std::string observer =
            home.addFixture("observer.so", observerConfig(0x100) + "logPayloads 1\nstreamPostMs 50\n");
        const std::string log = observer + ".log";
        const std::string status = observer + ".status";
        const std::string setting = settingDocument(c.throttles ? 1 : 0);

        ServerRun server(home);
        ASSERT_TRUE(server.running());
        ASSERT_TRUE(waitUntil([&] { return contains(readFile(log), setting); }, 10000))
            << readFile(home.path() + "/server.out");
        if (c.throttles) {
            // The text and the state document are two posts: each is waited for.
            EXPECT_TRUE(waitUntil([&] { return contains(readFile(log), LOW); }, 10000));
            EXPECT_TRUE(waitUntil([&] { return contains(readFile(log), "Throttling=\"1\" Time="); }, 10000));
            EXPECT_TRUE(waitUntil([&] { return trimmed(readFile(status)) == std::to_string(POST_THROTTLED); },
                                  10000));
        } else {
            // About twenty cycles of the watch: time enough for a sample that
            // would have switched throttling on.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_FALSE(contains(readFile(log), LOW));
            EXPECT_EQ(trimmed(readFile(status)), std::to_string(POST_OK));
        }
        EXPECT_TRUE(server.stop());
    }
}

#else

TEST(MemoryEndToEnd, AllocationAboveTheThresholdThrottlesUnlessSwitchedOff)
{
    GTEST_SKIP() << "the allocator is asked only in builds with tcmalloc";
}

#endif

} // namespace
