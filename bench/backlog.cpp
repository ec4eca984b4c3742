// backlog.cpp - memory against the queue's depth with a steady backlog: one
// poster faster than its receivers keeps between half the backlog and all of
// it queued (64 B payloads, four subscribers) while it posts many in all: the
// first subscriber holds delivery at its gate until the backlog is full, then
// lets it drain to half, again and again; the run ends with the backlog
// full. The allocator's bytes and RSS, both above what they
// were before the run, are compared with the bytes queued (record and
// payload of each waiting message), at the end of the run. Memory that
// grows with the messages posted instead of with the depth shows as a
// ratio that grows with the count. Measured in a child process of its own
// (RSS is per process).
#include <cstdio>
#include <memory>
#include <thread>

#include "bus_contender.h"
#include "process_memory.h"
#include "timed_runs.h"
#include "scenarios.h"

namespace bench {

namespace {

const std::string BACKLOG = "10. steady backlog (64 B payloads, 1 poster, 4 subscribers)";
constexpr uint32_t PAYLOAD = 64;

} // namespace

int backlogChild(uint64_t messages, uint64_t backlog)
{
    BusContender bus;
    bus.start();
    for (int i = 0; i < MAX_SUBSCRIBERS; ++i)
        bus.sink(i).reset(messages);
    std::unique_ptr<Lane> lane = bus.openLane();
    std::vector<uint8_t> payload(PAYLOAD, 0x5A);
    Message message = blankMessage(SOURCE_ID, subscriberFlags(MAX_SUBSCRIBERS), BENCH_DATA_TYPE);
    message.payload = payload.data();
    message.payloadSize = PAYLOAD;
    SinkState &last = bus.sink(MAX_SUBSCRIBERS - 1);
    const size_t allocatedBefore = allocatedBytes();
    const double rssBefore = residentBytes();
    SinkState &gate = bus.sink(0);
    auto queuedNow = [&](uint64_t posted) { return posted - last.count.load(std::memory_order_acquire); };
    gate.gateClosed.store(true);
    for (uint64_t i = 0; i < messages; ++i) {
        // Drained to half when full; to nothing before the last backlog's
        // worth, which then fills it exactly.
        const bool lastFill = messages - i == backlog;
        if (lastFill || (queuedNow(i) >= backlog && messages - i > backlog)) {
            gate.gateClosed.store(false);
            while (queuedNow(i) > (lastFill ? 0 : backlog / 2))
                std::this_thread::yield();
            gate.gateClosed.store(true);
        }
        if (lane->post(message) != POST_OK)
            return 3;
    }
    // Held at the gate with the backlog full (or all that is left of it).
    while (!gate.waitingAtGate.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t depthAtEnd = queuedNow(messages);
    const double allocated = double(allocatedBytes()) - double(allocatedBefore);
    const double rss = residentBytes() - rssBefore;
    const double queued = double(depthAtEnd) * double(sizeof(Message) + PAYLOAD);
    gate.gateClosed.store(false);
    if (!waitForCount(last, messages, 120000))
        return 4;
    std::printf("BACKLOG %.0f %.0f %.0f %.0f\n", queued, allocated, rss, double(depthAtEnd));
    std::fflush(stdout);
    lane.reset();
    return 0;
}

void runBacklog(const std::string &program, const Counts &counts, Results &results)
{
    const std::string config = std::to_string(counts.backlogMessages) + " messages, about " +
                               std::to_string(counts.backlogDepth) + " queued";
    for (int rep = 0; rep < counts.memoryRepetitions; ++rep) {
        const std::string command = "'" + program + "' --backlog-child --count " +
                                    std::to_string(counts.backlogMessages) + " --depth " +
                                    std::to_string(counts.backlogDepth) + " 2>/dev/null";
        FILE *child = popen(command.c_str(), "r");
        double queued = 0, allocated = 0, rss = 0, depth = 0;
        const bool read = child != nullptr &&
                          std::fscanf(child, "BACKLOG %lf %lf %lf %lf", &queued, &allocated, &rss, &depth) == 4;
        const int status = child != nullptr ? pclose(child) : -1;
        if (!read || status != 0 || queued <= 0) {
            results.addFailure(BACKLOG + ": the measuring child failed");
            continue;
        }
        results.add(BACKLOG, config, "bus", "messages queued at the end", depth);
        results.add(BACKLOG, config, "bus", "allocated bytes / bytes queued", allocated / queued);
        results.add(BACKLOG, config, "bus", "RSS growth / bytes queued", rss / queued);
        results.add(BACKLOG, config, "bus", "RSS growth MiB", rss / 1048576);
    }
}

} // namespace bench
