// main.cpp - the benchmark program: the bus in a real core, side by side with
// the reference queues, in one run. Prints a Markdown report; writes
// results.json and throughput.png into the output directory.
//
//   bench [--smoke] [--out DIRECTORY] [--pin [FIRST]] [--only SCENARIO,...]
//         [--scrape-status PORT]
//                                         (--only: throughput, latency, streams,
//                                         requests, growth, frames, zerocopy,
//                                         cameras, servercameras, idle, memory,
//                                         backlog)
//                                         (--scrape-status: status_http.so in the
//                                         bus's core on PORT, /metrics read once a
//                                         second all along)
//                                         (--pin: delivering thread on allowed CPU
//                                         number FIRST, default 1, posters after it)
//   bench --memory-child NAME --count N   (internal: one memory measurement)
//   bench --backlog-child --count N --depth D (internal: one steady-backlog measurement)
//   bench --profile SIZE POSTERS SUBSCRIBERS [--count N] [--pin [FIRST]] [--scrape-status PORT]
//         [--request-ids N] [--hold N] [--replies] [--handover adopt|external|external-malloc]
//                                         (the bus alone, ten runs, for a profiler;
//                                         set up and run like a cost-growth case:
//                                         N request IDs opened and completed first,
//                                         N payloads kept by subscriber 1, or
//                                         replies back to back, or posts without
//                                         a copy)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <wx/init.h>
#include <wx/log.h>

#include "scenarios.h"
#include "status_scrape.h"

namespace {

struct Options {
    bool smoke = false;
    std::string out = "bench";
    std::string memoryChild;
    bool backlogChild = false;
    uint64_t count = 0;
    uint64_t depth = 0; // --backlog-child
    std::vector<int> profile; // payload size, posters, subscribers
    bench::Pinning pinning;
    std::string only; // comma-separated scenario names; empty: all
    int scrapePort = 0; // 0: no status endpoint
    bench::ProfileSetup setup; // --profile only
};

bool isNumber(const char *text)
{
    return *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
}

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke")
            options.smoke = true;
        else if (arg == "--out" && i + 1 < argc)
            options.out = argv[++i];
        else if (arg == "--memory-child" && i + 1 < argc)
            options.memoryChild = argv[++i];
        else if (arg == "--profile" && i + 3 < argc)
            options.profile = {std::stoi(argv[i + 1]), std::stoi(argv[i + 2]), std::stoi(argv[i + 3])}, i += 3;
        else if (arg == "--backlog-child")
            options.backlogChild = true;
        else if (arg == "--depth" && i + 1 < argc && isNumber(argv[i + 1]))
            options.depth = std::stoull(argv[++i]);
        else if (arg == "--count" && i + 1 < argc)
            options.count = std::stoull(argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
            options.only = "," + std::string(argv[++i]) + ",";
        else if (arg == "--scrape-status" && i + 1 < argc && isNumber(argv[i + 1]))
            options.scrapePort = std::stoi(argv[++i]);
        else if (arg == "--request-ids" && i + 1 < argc && isNumber(argv[i + 1]))
            options.setup.requestIds = uint32_t(std::stoul(argv[++i]));
        else if (arg == "--hold" && i + 1 < argc && isNumber(argv[i + 1]))
            options.setup.held = uint32_t(std::stoul(argv[++i]));
        else if (arg == "--handover" && i + 1 < argc)
            options.setup.handover = argv[++i];
        else if (arg == "--replies")
            options.setup.replies = true;
        else if (arg == "--pin")
            options.pinning.first = i + 1 < argc && isNumber(argv[i + 1]) ? std::stoi(argv[++i]) : 1;
        else {
            std::fprintf(stderr,
                         "usage: %s [--smoke] [--out DIRECTORY] [--pin [FIRST]] [--only SCENARIO,...] "
                         "[--scrape-status PORT]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return options;
}

bool selected(const Options &options, const char *scenario)
{
    return options.only.empty() || options.only.find("," + std::string(scenario) + ",") != std::string::npos;
}

void progress(const char *what)
{
    static const int64_t started = bench::nowNs();
    std::fprintf(stderr, "bench: %6.1f s  %s\n", double(bench::nowNs() - started) / 1e9, what);
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    wxInitializer wx;
    wxLog::SetLogLevel(wxLOG_Warning);
    if (!options.memoryChild.empty())
        return bench::memoryChild(options.memoryChild, options.count);
    if (options.backlogChild)
        return bench::backlogChild(options.count, options.depth);

    if (!options.profile.empty())
        return bench::profileBus(uint32_t(options.profile[0]), options.profile[1], options.profile[2],
                                 options.count == 0 ? 1000000 : options.count, options.pinning,
                                 options.scrapePort, options.setup);

    const std::string program = std::filesystem::canonical("/proc/self/exe").string();
    const std::string out = std::filesystem::absolute(options.out).string();
    std::filesystem::create_directories(out);
    bench::Counts counts = options.smoke ? bench::Counts::smoke() : bench::Counts();
    counts.pinning = options.pinning;
    bench::Results results;
    results.setNote("machine cores (nproc)", std::to_string(std::thread::hardware_concurrency()));
    results.setNote("mode", options.smoke ? "smoke" : "full");
    results.setNote("repetitions", std::to_string(counts.repetitions));
    results.setNote("pinning", !counts.pinning.on() ? "off"
                                   : "delivery on CPU " + std::to_string(counts.pinning.deliveryCpu()) +
                                         ", posters from CPU " + std::to_string(counts.pinning.posterCpu(0)));
    {
        bench::Contenders all;
        std::unique_ptr<bench::StatusScrape> scrape;
        if (options.scrapePort != 0)
            scrape = std::make_unique<bench::StatusScrape>(all.bus, options.scrapePort);
        all.bus.start();
        if (scrape)
            scrape->start();
        if (counts.pinning.on() && !all.pin(counts.pinning)) {
            std::fprintf(stderr, "bench: a delivering thread could not be pinned\n");
            return 1;
        }
        using Run = void (*)(bench::Contenders &, const bench::Counts &, bench::Results &);
        const std::pair<const char *, Run> scenarios[] = {
            {"throughput", &bench::runThroughput}, {"latency", &bench::runLatency},
            {"streams", &bench::runStreams},       {"requests", &bench::runRequests},
            {"growth", &bench::runCostGrowth},     {"frames", &bench::runFrames},
            {"zerocopy", &bench::runHandover},
        };
        for (const auto &[name, run] : scenarios)
            if (selected(options, name)) {
                progress(name);
                run(all, counts, results);
            }
        if (selected(options, "cameras")) {
            progress("cameras");
            bench::runCameras(all, counts, out, results);
        }
        if (selected(options, "servercameras") && !counts.serverCameraStreams.empty()) {
            progress("servercameras");
            bench::runServerCameras(counts, out, results);
        }
        if (selected(options, "idle")) {
            progress("idle");
            bench::runIdle(all, results);
        }
        results.setNote("status endpoint", !scrape ? "off"
                                               : "/metrics read once a second: " +
                                                     std::to_string(scrape->answered()) + " answered, " +
                                                     std::to_string(scrape->failed()) + " failed");
    }
    if (selected(options, "memory")) {
        progress("memory");
        bench::runMemory(program, counts, results);
    }
    if (selected(options, "backlog")) {
        progress("backlog");
        bench::runBacklog(program, counts, results);
    }
    progress("done");
    bench::judge(counts, results);

    std::printf("# zelkserver bus benchmark (%s run, %u cores, medians of %d, pinning %s)\n",
                options.smoke ? "smoke" : "full", std::thread::hardware_concurrency(), counts.repetitions,
                results.allNotes().at("pinning").c_str());
    bench::printTables(results, stdout);
    bool written = bench::writeJson(results, out + "/results.json");
    if (selected(options, "throughput"))
        written = bench::writePlot(results, out, counts.payloadSizes) && written;
    if (!written)
        std::fprintf(stderr, "bench: could not write every output into %s\n", out.c_str());
    return results.allFailures().empty() && written ? 0 : 1;
}
