// soak_driver.cpp - `make soak`: runs the real server (tcmalloc, foreground)
// with the soak plugins for the given seconds, then judges the run:
//   - after a warm-up of the first 10 %, the slope of allocated bytes and of
//     RSS is under 1 % of their mean per 10 minutes (Theil-Sen: the median of
//     the slopes between every two samples, so the bursts the run makes on
//     purpose do not count as growth, while a trend does). Falling memory
//     passes. A run shorter than 10 minutes cannot tell 1 % per 10 minutes
//     from the noise of one-second samples: it checks that allocated bytes
//     grow by less than 1 % of their mean over its measured part, and does
//     not judge the RSS slope (the allocator's settling after the burst, a
//     few MiB over up to 100 s, outweighs it);
//   - throttling was entered (stream posts refused as throttled) and left
//     (stream posts accepted again), and RSS came back down after the burst;
//   - each receiver got every message the core accepted: posted - refused;
//   - every payload the keeper kept was released.
// Prints the figures and plots <out>/memory.png with gnuplot.
// Usage: soak_driver SECONDS SERVER PLUGIN PRELOAD OUTDIR
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The RAM the server is told it has: its memory threshold, which the burst
// crosses and the steady run stays far below.
constexpr unsigned long long SOAK_TOTAL_RAM = 160ull * 1024 * 1024;
constexpr double WARM_UP_SHARE = 0.10;
constexpr double SLOPE_LIMIT = 0.01; // of the mean, per 10 minutes
// The burst: delivery is held until this much is allocated, then this much
// longer (a sample a second must see it), but never longer than the cap.
constexpr unsigned long long BURST_BYTES = SOAK_TOTAL_RAM + (48ull << 20);
constexpr int BURST_HOLD_MS = 1200;
constexpr int BURST_MAX_MS = 10000;

struct Sample {
    double t;
    double rss;
    double allocated;
};

using Stats = std::map<std::string, unsigned long long>;

Stats readStats(const fs::path &path)
{
    Stats stats;
    std::ifstream in(path);
    std::string key;
    unsigned long long value;
    while (in >> key >> value)
        stats[key] = value;
    return stats;
}

std::vector<Sample> readSamples(const fs::path &path)
{
    std::vector<Sample> samples;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Sample s;
        if (fields >> s.t >> s.rss >> s.allocated)
            samples.push_back(s);
    }
    return samples;
}

template <class Pick> double theilSenSlope(const std::vector<Sample> &samples, Pick pick)
{
    std::vector<double> slopes;
    for (size_t i = 0; i < samples.size(); ++i)
        for (size_t j = i + 1; j < samples.size(); ++j)
            if (samples[j].t > samples[i].t)
                slopes.push_back((pick(samples[j]) - pick(samples[i])) / (samples[j].t - samples[i].t));
    if (slopes.empty())
        return 0;
    std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
    return slopes[slopes.size() / 2];
}

template <class Pick> double mean(const std::vector<Sample> &samples, Pick pick)
{
    double sum = 0;
    for (const Sample &s : samples)
        sum += pick(s);
    return samples.empty() ? 0 : sum / samples.size();
}

bool waitFor(const std::function<bool()> &condition, double seconds)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

int check(bool ok, const std::string &what)
{
    std::printf("  [%s] %s\n", ok ? "ok" : "FAILED", what.c_str());
    return ok ? 0 : 1;
}

void plot(const fs::path &out, const std::vector<Sample> &samples, double warmUpEnd)
{
    {
        std::ofstream data(out / "memory.dat");
        for (const Sample &s : samples)
            data << s.t << " " << s.rss / 1048576 << " " << s.allocated / 1048576 << "\n";
    }
    std::ofstream script(out / "memory.gp");
    script << "set terminal png size 1000,500\n"
           << "set output '" << (out / "memory.png").string() << "'\n"
           << "set title 'zelkserver soak: memory over time'\n"
           << "set xlabel 'seconds'\nset ylabel 'MiB'\nset key top right\nset grid\n"
           << "set arrow from " << warmUpEnd << ", graph 0 to " << warmUpEnd
           << ", graph 1 nohead dt 2\n"
           << "plot '" << (out / "memory.dat").string() << "' using 1:2 with lines lw 2 title 'RSS', \\\n"
           << "     '' using 1:3 with lines lw 2 title 'tcmalloc allocated bytes'\n";
    script.close();
    const std::string command = "gnuplot '" + (out / "memory.gp").string() + "'";
    if (std::system(command.c_str()) != 0)
        std::printf("gnuplot failed; the data is in %s\n", (out / "memory.dat").c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SECONDS SERVER PLUGIN PRELOAD OUTDIR\n", argv[0]);
        return 2;
    }
    const long seconds = std::atol(argv[1]);
    const fs::path server = fs::absolute(argv[2]), plugin = fs::absolute(argv[3]),
                   preload = fs::absolute(argv[4]), out = fs::absolute(argv[5]);
    const fs::path home = out / "home", plugins = home / "plugins";
    fs::remove_all(home);
    fs::create_directories(plugins);
    fs::copy_file(server, home / "zelkserver");
    for (const char *name : {"soak_poster.so", "soak_keeper.so", "soak_dropper.so", "soak_replier.so"})
        fs::copy_file(plugin, plugins / name);
    // One burst, early in the warm-up (it also brings the allocator's caches
    // to their size for this load). After a burst RSS settles at a level that
    // differs from the one before by up to about 20 MiB either way (how the
    // freed blocks lie in the allocator's spans), and creeps by a few MiB for
    // up to 100 s after each return of free memory: a burst in the measured
    // part would be read as a slope.
    const long burstAt = 1;
    {
        std::ofstream conf(plugins / "soak.conf");
        conf << "seconds " << seconds << "\nburstAt " << burstAt << "\nburstBytes " << BURST_BYTES
             << "\nholdMs " << BURST_HOLD_MS << "\nburstMaxMs " << BURST_MAX_MS << "\n";
    }

    int input[2];
    if (pipe(input) != 0)
        return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], STDIN_FILENO);
        close(input[1]);
        const int log = open((out / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("ZELK_SOAK_TOTAL_RAM", std::to_string(SOAK_TOTAL_RAM).c_str(), 1);
        const std::string exe = (home / "zelkserver").string();
        execl(exe.c_str(), exe.c_str(), "-d", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(input[0]);
    std::printf("soak: %ld s, server pid %d, threshold %llu MiB, burst at %ld s to %llu MiB\n", seconds, int(pid),
                SOAK_TOTAL_RAM >> 20, burstAt, BURST_BYTES >> 20);
    std::fflush(stdout);

    // Posting ends after the given seconds; then delivery catches up.
    const bool posted = waitFor([&] { return readStats(plugins / "poster.stats")["done"] == 1; }, seconds + 120);
    auto expected = [&] {
        const Stats poster = readStats(plugins / "poster.stats"), replier = readStats(plugins / "replier.stats");
        return poster.at("posted") - poster.at("refused") + replier.at("posted") - replier.at("refused");
    };
    const bool caughtUp = posted && waitFor([&] {
        try {
            const unsigned long long want = expected();
            return readStats(plugins / "keeper.stats")["delivered"] == want &&
                   readStats(plugins / "dropper.stats")["delivered"] == want;
        } catch (...) {
            return false;
        }
    }, 60);
    close(input[1]); // end of input stops the foreground server
    int status = 0;
    const bool exited = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }

    Stats poster = readStats(plugins / "poster.stats"), replier = readStats(plugins / "replier.stats"),
                keeper = readStats(plugins / "keeper.stats"), dropper = readStats(plugins / "dropper.stats");
    const std::vector<Sample> all = readSamples(plugins / "memory.csv");
    fs::copy_file(plugins / "memory.csv", out / "memory.csv", fs::copy_options::overwrite_existing);
    const double warmUpEnd = seconds * WARM_UP_SHARE;
    std::vector<Sample> measured;
    for (const Sample &s : all)
        if (s.t >= warmUpEnd && s.t <= seconds)
            measured.push_back(s);
    auto rss = [](const Sample &s) { return s.rss; };
    auto allocated = [](const Sample &s) { return s.allocated; };
    const double rssSlope = theilSenSlope(measured, rss), allocatedSlope = theilSenSlope(measured, allocated);
    const double rssMean = mean(measured, rss), allocatedMean = mean(measured, allocated);
    const double rssShare = rssMean > 0 ? rssSlope * 600 / rssMean : 1;
    const double allocatedShare = allocatedMean > 0 ? allocatedSlope * 600 / allocatedMean : 1;
    const double window = measured.size() > 1 ? measured.back().t - measured.front().t : 0;
    const bool longRun = seconds >= 600;
    const double slopeLimit = longRun ? SLOPE_LIMIT : SLOPE_LIMIT * std::max(1.0, window > 0 ? 600 / window : 1.0);
    double rssPeak = 0, allocatedPeak = 0;
    for (const Sample &s : all) {
        rssPeak = std::max(rssPeak, s.rss);
        allocatedPeak = std::max(allocatedPeak, s.allocated);
    }
    std::vector<Sample> tail;
    for (const Sample &s : measured)
        if (s.t >= seconds * 0.9)
            tail.push_back(s);
    const double rssEnd = mean(tail, rss);
    const double allocatedEnd = mean(tail, allocated);

    const unsigned long long delivered = poster.count("posted")
        ? poster.at("posted") - poster.at("refused") + replier.at("posted") - replier.at("refused")
        : 0;
    std::printf("soak figures (%zu samples, %zu after the warm-up of %.0f s)\n", all.size(), measured.size(),
                warmUpEnd);
    std::printf("  RSS:       mean %.1f MiB, slope %+.4f MiB/10 min (%+.3f %% of mean), peak %.1f MiB, end %.1f MiB\n",
                rssMean / 1048576, rssSlope * 600 / 1048576, rssShare * 100, rssPeak / 1048576, rssEnd / 1048576);
    std::printf("  allocated: mean %.1f MiB, slope %+.4f MiB/10 min (%+.3f %% of mean), peak %.1f MiB, end %.1f MiB\n",
                allocatedMean / 1048576, allocatedSlope * 600 / 1048576, allocatedShare * 100,
                allocatedPeak / 1048576, allocatedEnd / 1048576);
    std::printf("  posted %llu messages + %llu replies, %llu requests; refused %llu (%llu throttled) + %llu replies\n",
                poster["posted"], replier["posted"], poster["requests"], poster["refused"],
                poster["refusedThrottled"], replier["refused"]);
    std::printf("  delivered: keeper %llu, dropper %llu, expected %llu; kept %llu, released %llu\n",
                keeper["delivered"], dropper["delivered"], delivered, keeper["kept"], keeper["released"]);
    plot(out, all, warmUpEnd);

    int failures = 0;
    failures += check(posted && caughtUp, "posting ended and delivery caught up");
    failures += check(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the server stopped with status 0");
    failures += check(measured.size() >= 5, "memory was sampled every second");
    char limitText[64];
    std::snprintf(limitText, sizeof limitText, " (limit %.1f %% of the mean per 10 minutes)", slopeLimit * 100);
    if (longRun)
        failures += check(rssShare < slopeLimit, std::string("RSS slope") + limitText);
    else
        std::printf("  [--] RSS slope not judged: in runs under 10 minutes the allocator's settling after the burst "
                    "outweighs it\n");
    failures += check(allocatedShare < slopeLimit, std::string("allocated bytes slope") + limitText);
    failures += check(poster["refusedThrottled"] > 0 && poster["acceptedAfterThrottled"] > 0,
                      "throttling was entered and left (stream posts refused, then accepted again)");
    failures += check(allocatedPeak > double(SOAK_TOTAL_RAM) && rssEnd < rssPeak / 2,
                      "the burst crossed the threshold and RSS came back down");
    failures += check(keeper["delivered"] == delivered && dropper["delivered"] == delivered && delivered > 0,
                      "delivered = posted - refused, for each receiver");
    failures += check(keeper["kept"] > 0 && keeper["kept"] == keeper["released"], "every kept payload was released");
    std::printf("soak %s; plot: %s\n", failures == 0 ? "passed" : "FAILED", (out / "memory.png").c_str());
    return failures == 0 ? 0 : 1;
}
