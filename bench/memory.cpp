// memory.cpp - bytes per queued message with a great many waiting, and peak
// RSS, each contender measured in a child process of its own.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gperftools/malloc_extension.h>
#include <sys/resource.h>

#include "timed_runs.h"
#include "scenarios.h"

namespace bench {

namespace {

const std::string MEMORY = "6. memory (64 B payloads)";

// The result stays 0 when the running allocator does not know this tcmalloc property.
size_t allocatedBytes()
{
    size_t bytes = 0;
    MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
    return bytes;
}

// The bus has to be started before use, while the three references start their consumer thread in
// their constructors. An unknown name gives null, which memoryChild turns into exit status 2.
std::unique_ptr<Contender> makeContender(const std::string &name)
{
    if (name == "bus") {
        auto bus = std::make_unique<BusContender>();
        bus->start();
        return bus;
    }
    if (name == "bare")
        return std::make_unique<BareHandoff>();
    if (name == "lockfree")
        return std::make_unique<LockFreeQueue>();
    if (name == "zmq")
        return std::make_unique<ZmqInproc>();
    return nullptr;
}

} // namespace

// Prints one MEMORY line for runMemory to parse. Any status but 0 marks the measurement as failed:
// 2 for an unknown name, 3 for a refused post, 4 when the messages did not all arrive in time.
int memoryChild(const std::string &name, uint64_t messages)
{
    std::unique_ptr<Contender> contender = makeContender(name);
    if (!contender)
        return 2;
    SinkState &sink = contender->sink(0);
    // One more than is measured: the extra message holds the receiver at the gate.
    sink.reset(messages + 1);
    std::unique_ptr<Lane> lane = contender->openLane();
    std::vector<uint8_t> payload(64, 0x5A);
    Message message = blankMessage(contender->sourceId(), subscriberFlags(1), BENCH_DATA_TYPE);
    message.payload = payload.data();
    message.payloadSize = uint32_t(payload.size());

    // The receiver stops at the first message; everything after it waits.
    sink.gateClosed.store(true);
    if (lane->post(message) != POST_OK)
        return 3;
    // Once the receiver stands at the gate, the first message has left the queue and falls outside
    // the measured growth.
    while (!sink.waitingAtGate.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t before = allocatedBytes();
    for (uint64_t i = 0; i < messages; ++i)
        if (lane->post(message) != POST_OK)
            return 3;
    const size_t after = allocatedBytes();
    sink.gateClosed.store(false);
    if (!waitForCount(sink, messages + 1, 60000))
        return 4;
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // A growth of 200,000,000 bytes over 1,000,000 messages prints 200.0. On Linux ru_maxrss is in
    // KiB and covers the child's whole life, so it includes the delivery after the gate opened.
    std::printf("MEMORY %.1f %ld\n", double(after - before) / double(messages), usage.ru_maxrss);
    std::fflush(stdout);
    // The lane goes first because it uses the contender's queue or context; with ZeroMQ, ending
    // the context would block while the lane's socket is open.
    lane.reset();
    contender.reset();
    return 0;
}

void runMemory(const std::string &program, const Counts &counts, Results &results)
{
    const std::vector<std::string> names = {"bus", "bare", "lockfree", "zmq"};
    const std::string config = std::to_string(counts.queuedMessages) + " messages waiting";
    for (int rep = 0; rep < counts.memoryRepetitions; ++rep)
        for (int i = 0; i < int(names.size()); ++i) {
            // Rotates the order: repetition 0 starts with bus, repetition 1 with bare and ends
            // with bus, so that no contender keeps the same place.
            const std::string &name = names[size_t(rep + i) % names.size()];
            const std::string command = "'" + program + "' --memory-child " + name + " --count " +
                                        std::to_string(counts.queuedMessages) + " 2>/dev/null";
            FILE *child = popen(command.c_str(), "r");
            double bytesPerMessage = 0;
            long peakKiB = 0;
            const bool read = child != nullptr && std::fscanf(child, "MEMORY %lf %ld", &bytesPerMessage, &peakKiB) == 2;
            const int status = child != nullptr ? pclose(child) : -1;
            // A child that printed its line but then exited with an error counts as failed too.
            // The failure is recorded and this repetition adds no sample for the contender.
            if (!read || status != 0) {
                results.addFailure(MEMORY + " / " + name + ": the measuring child failed");
                continue;
            }
            results.add(MEMORY, config, name, "bytes per queued message", bytesPerMessage);
            results.add(MEMORY, config, name, "peak RSS MiB", double(peakKiB) / 1024);
        }
}

} // namespace bench
