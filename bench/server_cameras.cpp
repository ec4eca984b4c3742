// server_cameras.cpp - cameras per core through the real server: the
// zelkserver binary run in the foreground with a home of its own (camera.so
// and segment_recorder.so in plugins/, cameras.conf with N cameras reading
// the clip as a file, segment_recorder.conf writing into the home), beside
// N ffmpeg segmenters on the same clip.
//
// A file camera paces its frames at their time stamps and does not loop: at
// the end of the file it posts the end of its stream, logs "stream lost",
// and opens the file again a second later. So each run lasts one clip: the
// CPU of every thread of the server (schedstat) is read when the last
// camera has logged "connected to" and again when the first has logged
// "stream lost", and the server is stopped (SIGTERM) once every camera has
// reached the end. Frames lost: N times the clip's frames less the frames
// the "segment closed" lines count. The threads are told apart by name:
// "cam <camera>" demuxes, "mux <camera>" writes the segments, "zelk
// delivery" is the bus's. The post-to-file latency is the recorder's own
// "stream write latency" line, one per camera for its pass of the clip.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_clip.h"
#include "scenarios.h"
#include "sink.h"

extern char **environ;

namespace bench {

namespace {

const std::string SERVER_CAMERAS = "11b. cameras per core, real server (camera.so, segment_recorder.so)";

// Run time (ns) of each thread of process pid, by thread id, and its name.
struct ThreadTime {
    std::string name;
    double ns = 0;
};

std::map<int, ThreadTime> threadTimes(pid_t pid)
{
    std::map<int, ThreadTime> times;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        ThreadTime time;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, time.name);
        std::ifstream schedstat(task.path() / "schedstat");
        if (!(schedstat >> time.ns))
            continue;
        times[std::atoi(task.path().filename().c_str())] = time;
    }
    return times;
}

// The parts of the server's CPU (ns) between two readings, by the threads'
// names: the cameras' demux threads, the recorder's writers (mux), the
// delivery thread, the core's other threads, the main thread and any other
// thread of a plugin.
struct CpuParts {
    double demux = 0, mux = 0, delivery = 0, otherCore = 0, main = 0, otherPlugin = 0;
    double plugins() const { return demux + mux + otherPlugin; }
    double rest() const { return otherCore + main + otherPlugin; }
    double whole() const { return demux + mux + delivery + otherCore + main + otherPlugin; }
};

CpuParts partsBetween(pid_t pid, const std::map<int, ThreadTime> &before, const std::map<int, ThreadTime> &after)
{
    CpuParts parts;
    for (const auto &[tid, time] : after) {
        const auto earlier = before.find(tid);
        const double ns = time.ns - (earlier == before.end() ? 0 : earlier->second.ns);
        if (time.name == "zelk delivery")
            parts.delivery += ns;
        else if (time.name.rfind("zelk ", 0) == 0)
            parts.otherCore += ns;
        else if (tid == pid)
            parts.main += ns;
        else if (time.name.rfind("cam ", 0) == 0)
            parts.demux += ns;
        else if (time.name.rfind("mux", 0) == 0)
            parts.mux += ns;
        else
            parts.otherPlugin += ns;
    }
    return parts;
}

double residentOf(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * double(sysconf(_SC_PAGESIZE));
}

size_t linesWith(const std::string &log, const std::string &text)
{
    std::ifstream in(log);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

// Polls the log until count lines hold text, the server has died or the
// time is up.
bool waitForLines(pid_t pid, const std::string &log, const std::string &text, size_t count, int64_t timeoutMs)
{
    const int64_t deadline = nowNs() + timeoutMs * 1000000;
    while (linesWith(log, text) < count) {
        int status = 0;
        if (nowNs() > deadline || waitpid(pid, &status, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Frames and drops in the "segment closed" lines of the log.
struct Recorded {
    uint64_t frames = 0, dropped = 0, segments = 0;
    uint64_t beforeFirst = 0; // per camera, the frames before its first recorded one, summed
};

uint64_t fieldOf(const std::string &line, const std::string &key)
{
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// Each camera's first "stream write latency" line: its pass of the clip.
struct Latencies {
    std::vector<double> p50, p99, max; // µs, one per camera
};

Latencies latenciesIn(const std::string &log)
{
    Latencies latencies;
    std::map<std::string, bool> seen;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string marker = "stream write latency camera=";
        const size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        const size_t name = at + marker.size();
        if (seen[line.substr(name, line.find(' ', name) - name)])
            continue;
        seen[line.substr(name, line.find(' ', name) - name)] = true;
        latencies.p50.push_back(double(fieldOf(line, "p50_us")));
        latencies.p99.push_back(double(fieldOf(line, "p99_us")));
        latencies.max.push_back(double(fieldOf(line, "max_us")));
    }
    return latencies;
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double largestOf(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

Recorded recordedIn(const std::string &log)
{
    Recorded recorded;
    std::map<std::string, uint64_t> firstOf; // camera: its lowest recorded sequence
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("segment closed camera=");
        if (at == std::string::npos)
            continue;
        recorded.frames += fieldOf(line, "frames");
        recorded.dropped += fieldOf(line, "dropped");
        ++recorded.segments;
        const size_t name = at + std::strlen("segment closed camera=");
        const std::string camera = line.substr(name, line.find(' ', name) - name);
        const uint64_t first = fieldOf(line, "first");
        const auto known = firstOf.find(camera);
        if (known == firstOf.end() || first < known->second)
            firstOf[camera] = first;
    }
    for (const auto &entry : firstOf)
        recorded.beforeFirst += entry.second;
    return recorded;
}

// The server's home: the two plugins linked into plugins/, N cameras on
// the clip, segments of 4 s into recordings/.
void makeHome(const std::filesystem::path &home, const std::string &clip, int streams)
{
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "plugins");
    std::filesystem::create_symlink(CAMERA_PLUGIN_PATH, home / "plugins" / "camera.so");
    std::filesystem::create_symlink(SEGMENT_RECORDER_PLUGIN_PATH, home / "plugins" / "segment_recorder.so");
    std::ofstream cameras(home / "cameras.conf");
    for (int s = 0; s < streams; ++s)
        cameras << "[cam" << s << "]\nurl " << clip << "\n\n";
    std::ofstream recorder(home / "segment_recorder.conf");
    recorder << "directory " << (home / "recordings").string() << "\nsegment_seconds 4\nmin_free_percent 0\n";
}

pid_t startServer(const std::filesystem::path &home, const std::string &log)
{
    std::vector<std::string> words = {ZELKSERVER_PATH, "-f", "--home", home.string()};
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// SIGTERM and the wait for its end; true when it stopped cleanly.
bool stopServer(pid_t pid, int64_t timeoutMs)
{
    kill(pid, SIGTERM);
    const int64_t deadline = nowNs() + timeoutMs * 1000000;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (nowNs() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ServerFigures {
    std::string failure; // empty when the run went through
    CpuParts cpu;
    double wallNs = 0, rss = 0;
    uint64_t expected = 0;
    Recorded recorded;
    Latencies latencies;
};

ServerFigures runServer(const std::filesystem::path &home, const std::string &clip, uint64_t clipFrames,
                        int streams, int64_t timeoutMs)
{
    ServerFigures figures;
    makeHome(home, clip, streams);
    const std::string log = (home / "server.log").string();
    const pid_t pid = startServer(home, log);
    if (pid < 0) {
        figures.failure = "the server could not be started";
        return figures;
    }
    const size_t n = size_t(streams);
    if (!waitForLines(pid, log, ": connected to ", n, timeoutMs)) {
        stopServer(pid, timeoutMs);
        figures.failure = "not every camera connected (see " + log + ")";
        return figures;
    }
    const auto before = threadTimes(pid);
    const int64_t start = nowNs();
    const bool ended = waitForLines(pid, log, "stream lost camera=", 1, timeoutMs);
    const auto after = threadTimes(pid);
    figures.wallNs = double(nowNs() - start);
    figures.rss = residentOf(pid);
    const bool allEnded = ended && waitForLines(pid, log, "stream lost camera=", n, timeoutMs);
    const bool stopped = stopServer(pid, timeoutMs);
    if (!allEnded || !stopped) {
        figures.failure = std::string(!allEnded ? "not every camera reached the clip's end"
                                                : "the server did not stop cleanly") + " (see " + log + ")";
        return figures;
    }
    figures.cpu = partsBetween(pid, before, after);
    figures.expected = clipFrames * uint64_t(streams);
    figures.recorded = recordedIn(log);
    figures.latencies = latenciesIn(log);
    return figures;
}

// The clip as the cameras read it: the raw stream in an MP4 file, so that
// every frame has its time stamps.
bool remuxToMp4(const std::string &raw, const std::string &mp4)
{
    const std::string command =
        "ffmpeg -nostdin -v error -y -framerate 25 -fflags +genpts -i '" + raw + "' -c copy '" + mp4 + "'";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(mp4);
}

} // namespace

void runServerCameras(const Counts &counts, const std::string &out, Results &results)
{
    const std::string seconds = std::to_string(int(counts.serverCameraSeconds));
    const std::string raw = out + "/clip-1080p25-" + seconds + "s.h264", clip = out + "/clip-1080p25-" + seconds + "s.mp4";
    if ((!std::filesystem::exists(raw) && !makeClip(raw, counts.serverCameraSeconds)) ||
        (!std::filesystem::exists(clip) && !remuxToMp4(raw, clip))) {
        results.addFailure(SERVER_CAMERAS + ": ffmpeg could not make the clip");
        return;
    }
    const uint64_t clipFrames = accessUnits(raw).size();
    const std::filesystem::path home = out + "/server-cameras";
    for (int streams : counts.serverCameraStreams) {
        const std::string config = std::to_string(streams) + (streams == 1 ? " camera" : " cameras");
        const ServerFigures server = runServer(home, clip, clipFrames, streams, counts.timeoutMs);
        if (!server.failure.empty()) {
            results.addFailure(SERVER_CAMERAS + " / " + config + ": " + server.failure);
            return;
        }
        const double perStream = 100.0 / server.wallNs / streams;
        const uint64_t lost = server.expected - std::min(server.expected, server.recorded.frames);
        results.add(SERVER_CAMERAS, config, "zelkserver", "server, % of a core per camera",
                    server.cpu.whole() * perStream);
        results.add(SERVER_CAMERAS, config, "zelkserver", "camera and recorder threads, % of a core per camera",
                    server.cpu.plugins() * perStream);
        results.add(SERVER_CAMERAS, config, "zelkserver", "demux threads (cam ...), % of a core per camera",
                    server.cpu.demux * perStream);
        results.add(SERVER_CAMERAS, config, "zelkserver", "mux threads (mux ...), % of a core per camera",
                    server.cpu.mux * perStream);
        results.add(SERVER_CAMERAS, config, "zelkserver", "delivery thread, % of a core per camera",
                    server.cpu.delivery * perStream);
        results.add(SERVER_CAMERAS, config, "zelkserver", "other core threads and main, % of a core per camera",
                    (server.cpu.otherCore + server.cpu.main) * perStream);
        results.add(SERVER_CAMERAS, config, "zelkserver",
                    "the rest (other core threads, main, other plugin threads), % of a core per camera",
                    server.cpu.rest() * perStream);
        const Latencies &latency = server.latencies;
        results.add(SERVER_CAMERAS, config, "zelkserver", "cameras with a write latency line",
                    double(latency.p50.size()));
        results.add(SERVER_CAMERAS, config, "zelkserver", "post to file p50 µs (median of the cameras')",
                    medianOf(latency.p50));
        results.add(SERVER_CAMERAS, config, "zelkserver", "post to file p99 µs (median of the cameras')",
                    medianOf(latency.p99));
        results.add(SERVER_CAMERAS, config, "zelkserver", "post to file p99 µs, worst camera", largestOf(latency.p99));
        results.add(SERVER_CAMERAS, config, "zelkserver", "post to file max µs", largestOf(latency.max));
        results.add(SERVER_CAMERAS, config, "zelkserver", "frames lost", double(lost));
        results.add(SERVER_CAMERAS, config, "zelkserver", "frames before each camera's first recorded one, summed",
                    double(server.recorded.beforeFirst));
        results.add(SERVER_CAMERAS, config, "zelkserver", "frames dropped by the recorder",
                    double(server.recorded.dropped));
        results.add(SERVER_CAMERAS, config, "zelkserver", "RSS MiB", server.rss / 1048576);
        addFfmpegSegmenters(results, SERVER_CAMERAS, config, raw, (home / "ffmpeg-segments").string(), streams);
    }
    std::filesystem::remove_all(home);
}

} // namespace bench
