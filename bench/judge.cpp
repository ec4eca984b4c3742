// judge.cpp - the figures the bus must reach, checked against this run.
#include <cstdio>

#include "scenarios.h"

namespace bench {

namespace {

std::string ratioText(double ratio, const char *aim)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f×%s", ratio, aim);
    return text;
}

void ratioVerdict(Results &results, const std::string &target, double numerator, double denominator,
                  double least, const char *aim = "")
{
    const double ratio = denominator > 0 ? numerator / denominator : 0;
    results.addVerdict({target, ratioText(ratio, aim), numerator > 0 && ratio >= least});
}

} // namespace

void judge(const Counts &counts, Results &results)
{
    const std::string throughput = "1. throughput";
    for (uint32_t size : {0u, 64u, 1024u})
        for (int posters : {1, 4}) {
            const std::string config = caseName(size, posters, 1);
            ratioVerdict(results, "bus ≥ 1.0 × zmq, " + config,
                         results.median(throughput, config, "bus", "messages/s"),
                         results.median(throughput, config, "zmq", "messages/s"), 1.0, " (aim 1.5×)");
        }
    for (int posters : {1, 4}) {
        const std::string config = caseName(1048576, posters, 1);
        ratioVerdict(results, "bus ≥ 0.7 × memcpy bandwidth, " + config,
                     results.median(throughput, config, "bus", "bytes/s"),
                     results.median(throughput, config, "memcpy", "bytes/s"), 0.7);
    }
    for (uint32_t size : counts.payloadSizes)
        for (int posters : {1, 4}) {
            // Four subscribers cost less than four times one: more than a
            // quarter of the one-subscriber message rate.
            const double one = results.median(throughput, caseName(size, posters, 1), "bus", "messages/s");
            const double four = results.median(throughput, caseName(size, posters, 4), "bus", "messages/s");
            ratioVerdict(results, "bus 4 subscribers > 1/4 of 1 subscriber rate, payload " +
                                      std::to_string(size) + ", " + std::to_string(posters) + " poster(s)",
                         four, one, 0.25);
        }

    const std::string latency = "2. latency, post to Write entry";
    {
        const double bus = results.median(latency, "paced 10,000 msg/s, p50", "bus", "µs");
        const double zmq = results.median(latency, "paced 10,000 msg/s, p50", "zmq", "µs");
        char figure[96];
        std::snprintf(figure, sizeof figure, "bus %.1f µs, zmq %.1f µs (%.2f×)", bus, zmq, zmq > 0 ? bus / zmq : 0);
        results.addVerdict({"p50 latency at paced 10,000 msg/s ≤ 1.0 × zmq", figure, bus > 0 && bus <= zmq});
    }
    {
        const double idle = results.median("7. idle", "whole process, bus started, nothing posted", "bus",
                                           "% of one core");
        char figure[64];
        std::snprintf(figure, sizeof figure, "%.2f %% of one core", idle);
        results.addVerdict({"idle delivery thread < 2 % of a core (whole process)", figure, idle < 2.0});
    }

    const std::string growth = "5. cost growth (64 B)";
    auto growthVerdict = [&](const std::string &small, const std::string &large, double least) {
        ratioVerdict(results, "bus, " + large + " ≥ " + std::to_string(least).substr(0, 3) + " × " + small,
                     results.median(growth, large, "bus", "messages/s"),
                     results.median(growth, small, "bus", "messages/s"), least);
    };
    growthVerdict("stream, " + std::to_string(counts.fewAdmissions) + " other admissions open",
                  "stream, " + std::to_string(counts.manyAdmissions) + " other admissions open", 0.8);
    growthVerdict(std::to_string(counts.fewRequestIds) + " request IDs ever opened",
                  std::to_string(counts.manyRequestIds) + " request IDs ever opened", 0.8);
    growthVerdict("replies, " + std::to_string(counts.fewRequestIds) + " request IDs ever opened",
                  "replies, " + std::to_string(counts.manyRequestIds) + " request IDs ever opened", 0.8);
}

} // namespace bench
