// scenarios.cpp - throughput, latency, streams, requests and cost growth.
#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <sys/resource.h>

#include "requests.h"
#include "timed_runs.h"
#include "status_scrape.h"

namespace bench {

namespace {

// Runs the numbered scenarios and hands their figures to Results. A scenario derives a RunSpec
// from Counts, wraps the contenders' runs in Entry objects and lets rotateRuns or rotatePair
// execute them, repetition by repetition, with a callback that stores a figure or a failure. For
// cost growth the bus is first restarted, loaded with open admissions or request IDs and drained,
// so that this preparation is over when the timed run begins. That part relies on the bus being
// the first entry, as it replaces entries[0].run.
const std::string THROUGHPUT = "1. throughput";
const std::string LATENCY = "2. latency, post to Write entry";
const std::string STREAMS = "3. stream admissions (16 sources, 4 posters, 64 B)";
const std::string REQUESTS = "4. requests (64 B replies)";
const std::string GROWTH = "5. cost growth (64 B)";
const std::string IDLE = "7. idle";

// The contenders of one repetition, rotated so that each goes first in turn.
template <class T> std::vector<T> rotated(std::vector<T> items, int repetition)
{
    // items must not be empty, as its size is the divisor. With 4 items, repetition 5 starts at
    // index 1.
    std::rotate(items.begin(), items.begin() + long(size_t(repetition) % items.size()), items.end());
    return items;
}

// A failed run leaves a failure and no sample, so its time cannot distort a median. Without
// payload there is no bytes/s series, rather than one full of zeros.
void recordRate(Results &results, const std::string &scenario, const std::string &config,
                const std::string &contender, const RunOutcome &outcome, uint64_t messages,
                uint32_t payloadSize)
{
    if (!outcome.ok) {
        results.addFailure(scenario + " / " + config + ": " + outcome.error);
        return;
    }
    results.add(scenario, config, contender, "messages/s", double(messages) / outcome.seconds);
    if (payloadSize != 0)
        results.add(scenario, config, contender, "bytes/s", double(messages) * payloadSize / outcome.seconds);
}

// One named runner per contender of a scenario's repetition.
struct Entry {
    std::string name;
    std::function<RunOutcome()> run;
};

// Goes through the contenders once per repetition instead of finishing one before the next, so a
// slow change on the machine is spread over them. Runs and callbacks are finished when this
// returns, which is why callers may capture locals by reference in record.
void rotateRuns(const std::vector<Entry> &entries, int repetitions,
                const std::function<void(const std::string &, const RunOutcome &)> &record)
{
    for (int rep = 0; rep < repetitions; ++rep)
        for (const Entry &entry : rotated(entries, rep))
            record(entry.name, entry.run());
}

// The plan is copied into the runners, so the caller's may change or go away; the contenders are
// held by pointer and must outlive the entries. The order is that of all.queues().
std::vector<Entry> queueEntries(Contenders &all, const RunSpec &plan)
{
    std::vector<Entry> entries;
    for (Contender *contender : all.queues())
        entries.push_back({contender->name(), [contender, plan] { return runMessages(*contender, plan); }});
    return entries;
}

// Lets the bus deliver everything queued so far (one marker message through).
bool drainBus(BusContender &bus, int64_t timeoutMs)
{
    SinkState &sink = bus.sink(0);
    // The reset has to come before the post, or the marker could be counted first and then wiped
    // out.
    sink.reset(1);
    Message marker = blankMessage(SOURCE_ID, subscriberFlags(1), BENCH_DATA_TYPE);
    const bool ok = bus.post(marker) == POST_OK && waitForCount(sink, 1, timeoutMs);
    sink.reset(0);
    return ok;
}

// Posts one opener per source ID, counting up from a fixed base, so each admission belongs to
// another source. It stops at the first refusal and leaves those already posted; true means that
// the full number was accepted.
bool openAdmissions(BusContender &bus, uint32_t count)
{
    Message opener = blankMessage(0, FLAG_MASK0, BENCH_OPENER_TYPE);
    opener.typeData[MESSAGE_STREAM_OPEN_INDEX] = 1;
    for (uint32_t i = 0; i < count; ++i) {
        opener.sourceId = 0x00C00000u + i;
        if (bus.post(opener) != POST_OK)
            return false;
    }
    return true;
}

// Opens and completes count request IDs that no plugin is asked about.
bool openRequestIds(BusContender &bus, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        Message request = blankMessage(0, 0, BENCH_REQUEST_TYPE);
        // IDs start at the same base on each call, so a second call on the same core would repeat
        // them; the cost growth runs start a new core first. The range lies above the reply IDs
        // that profileBus counts from 0x10000000.
        request.requestId = 0x20000000u + i;
        Message completion = blankMessage(0, FLAG_COMPLETE, 0);
        completion.requestId = request.requestId;
        if (bus.post(request) != POST_OK || bus.post(completion) != POST_OK)
            return false;
    }
    return true;
}

bool waitUntil(const std::function<bool()> &condition, int64_t timeoutMs)
{
    const int64_t deadline = nowNs() + timeoutMs * 1000000;
    while (!condition()) {
        if (nowNs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// A run in which subscriber 1 keeps up to held payloads and its own thread
// releases the older ones; timed until the last one is released.
RunOutcome runHolding(BusContender &bus, const RunSpec &plan, uint32_t held, int64_t timeoutMs)
{
    PluginCopy &slow = bus.subscriber(0);
    slow.setHold(held);
    RunOutcome outcome = runMessages(bus, plan);
    const int64_t delivered = nowNs();
    // Set back even after a failed run, so that the next one starts without a hold.
    slow.setHold(0);
    if (!waitUntil([&] { return slow.held() == 0; }, timeoutMs)) {
        outcome.ok = false;
        outcome.error = "bus: kept payloads were not released";
    }
    // The time from runMessages ends at the last arrival, so the time for letting the rest go is
    // added: 0.50 s of delivery and 0.02 s of releasing count as 0.52 s. waitUntil polls with
    // pauses of 100 µs, which limits how finely the release is timed.
    outcome.seconds += double(nowNs() - delivered) / 1e9;
    return outcome;
}

double cpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

bool Contenders::pin(const Pinning &pinning)
{
    bool pinned = true;
    // The call stands left of &&, so one failed pin does not keep the remaining contenders from
    // being pinned.
    for (Contender *contender : queues())
        pinned = contender->pinDelivery(pinning.deliveryCpu()) && pinned;
    bus.pinHelpers(pinning.helperCpu());
    return pinned;
}

RunSpec Counts::plan() const
{
    RunSpec plan;
    plan.timeoutMs = timeoutMs;
    plan.pinning = pinning;
    return plan;
}

// 65535 B still counts as small, 65536 B (64 KiB) as medium and 1048576 B (1 MiB) as large. The
// higher bound has to be tested first, or the medium case would catch it.
uint64_t Counts::messagesFor(uint32_t payloadSize) const
{
    if (payloadSize >= 1048576)
        return largeMessages;
    if (payloadSize >= 65536)
        return mediumMessages;
    return smallMessages;
}

// Fields not set here, payloadSizes among them, keep their defaults. With one repetition the
// tables show bare medians, as spread() needs two samples before it prints a range.
Counts Counts::smoke()
{
    Counts counts;
    counts.repetitions = 1;
    counts.memoryRepetitions = 1;
    counts.smallMessages = 2000;
    counts.mediumMessages = 200;
    counts.largeMessages = 20;
    counts.pacedMessages = 50;
    counts.fullLoadMessages = 2000;
    counts.streamMessages = 4000;
    counts.roundTrips = 20;
    counts.replies = 50;
    counts.manyAdmissions = 100;
    counts.manyRequestIds = 1000;
    counts.manyHeld = 20;
    counts.releasedMessages = 200;
    counts.queuedMessages = 10000;
    counts.frameSeconds = 0.3;
    counts.handoverSizes = {65536, 4194304};
    counts.cameraStreams = {1, 8};
    counts.cameraClipSeconds = 2;
    counts.cameraSeconds = 1;
    counts.cameraBeside = false;
    counts.serverCameraStreams = {};
    counts.backlogMessages = 200000;
    counts.backlogDepth = 20000;
    counts.frameRepetitions = 1;
    counts.timeoutMs = 10000;
    return counts;
}

// The text, such as "payload 64, 4 posters, 1 subscriber", is also the key under which the figures
// are stored. writePlot builds the same text by itself for 1 poster and 1 subscriber, so a change
// of wording has to be made in both places.
std::string caseName(uint32_t payloadSize, int posters, int subscribers)
{
    return "payload " + std::to_string(payloadSize) + ", " + std::to_string(posters) +
           (posters == 1 ? " poster, " : " posters, ") + std::to_string(subscribers) +
           (subscribers == 1 ? " subscriber" : " subscribers");
}

void runThroughput(Contenders &all, const Counts &counts, Results &results)
{
    for (uint32_t size : counts.payloadSizes)
        for (int posters : {1, 4})
            for (int subscribers : {1, 4}) {
                RunSpec plan = counts.plan();
                plan.payloadSize = size;
                plan.posters = posters;
                plan.subscribers = subscribers;
                plan.messages = counts.messagesFor(size);
                std::vector<Entry> entries = queueEntries(all, plan);
                // memcpy joins the rotation as one more entry. runMemcpy does not look at
                // subscribers, so it does the same work for 1 and for 4 of them.
                entries.push_back({"memcpy", [plan] { return runMemcpy(plan); }});
                const std::string config = caseName(size, posters, subscribers);
                rotateRuns(entries, counts.repetitions, [&](const std::string &name, const RunOutcome &outcome) {
                    recordRate(results, THROUGHPUT, config, name, outcome, plan.messages, size);
                });
            }
}

void runLatency(Contenders &all, const Counts &counts, Results &results)
{
    struct Regime {
        std::string name;
        int64_t periodNs;
        uint64_t messages;
    };
    // A period of 100000 ns makes 10,000 posts a second per poster; a period of 0 switches off the
    // pacing in postData.
    for (const Regime &regime : {Regime{"paced 10,000 msg/s", 100000, counts.pacedMessages},
                                 Regime{"full load", 0, counts.fullLoadMessages}}) {
        RunSpec plan = counts.plan();
        plan.periodNs = regime.periodNs;
        plan.messages = regime.messages;
        plan.latency = true;
        rotateRuns(queueEntries(all, plan), counts.repetitions,
                   [&](const std::string &name, const RunOutcome &outcome) {
                       // latencies is filled with zeros before the run, so messages that did not
                       // arrive would pull the percentiles down.
                       if (!outcome.ok) {
                           results.addFailure(LATENCY + " / " + regime.name + ": " + outcome.error);
                           return;
                       }
                       std::vector<long> ns(outcome.latencies.begin(), outcome.latencies.end());
                       // A repetition yields one p50 and one p99, and the report takes the median
                       // of these over the repetitions. Dividing by 1e3 turns ns into µs.
                       results.add(LATENCY, regime.name + ", p50", name, "µs", percentile(ns, 0.50) / 1e3);
                       results.add(LATENCY, regime.name + ", p99", name, "µs", percentile(ns, 0.99) / 1e3);
                   });
    }
}

void runStreams(Contenders &all, const Counts &counts, Results &results)
{
    RunSpec plan = counts.plan();
    plan.stream = true;
    plan.posters = 4;
    plan.messages = counts.streamMessages;
    rotateRuns(queueEntries(all, plan), counts.repetitions, [&](const std::string &name, const RunOutcome &outcome) {
        // The 64 is the payload size used for bytes/s. The plan leaves payloadSize at its default,
        // so the two have to agree, as do the 700 in the label and STREAM_REOPEN_EVERY.
        recordRate(results, STREAMS, "re-opening every 700 messages", name, outcome, plan.messages, 64);
    });
}

namespace {

std::vector<Entry> requestEntries(Contenders &all, bool roundTrips, uint64_t count, int64_t timeoutMs)
{
    std::vector<Entry> entries;
    entries.push_back({"bus", [&all, roundTrips, count, timeoutMs] {
                           // IDs are taken when the runner is called, not when it is built, so
                           // repetitions do not share them. 20 round trips starting at 100 use 100
                           // to 119 and leave 121 as the next start.
                           const uint32_t first = all.nextRequestId;
                           all.nextRequestId += uint32_t(count) + 1;
                           return roundTrips ? busRoundTrips(all.bus, count, first, timeoutMs)
                                             : busReplyStream(all.bus, count, first, timeoutMs);
                       }});
    std::pair<QueueReference *, QueueReference *> pairs[] = {
        {&all.bare, &all.bareBack}, {&all.lockFree, &all.lockFreeBack}, {&all.zmq, &all.zmqBack}};
    for (auto [there, back] : pairs)
        entries.push_back({there->name(), [there, back, roundTrips, count, timeoutMs] {
                               return roundTrips ? referenceRoundTrips(*there, *back, count, timeoutMs)
                                                 : referenceReplyStream(*there, *back, count, timeoutMs);
                           }});
    return entries;
}

void runRequestPair(Contenders &all, const Counts &counts, Results &results, const std::string &scenario,
                    const std::string &suffix)
{
    rotateRuns(requestEntries(all, true, counts.roundTrips, counts.timeoutMs), counts.repetitions,
               [&](const std::string &name, const RunOutcome &outcome) {
                   if (!outcome.ok) {
                       results.addFailure(scenario + " / round trips: " + outcome.error);
                       return;
                   }
                   results.add(scenario, "round trips" + suffix, name, "messages/s",
                               double(counts.roundTrips) / outcome.seconds);
               });
    rotateRuns(requestEntries(all, false, counts.replies, counts.timeoutMs), counts.repetitions,
               [&](const std::string &name, const RunOutcome &outcome) {
                   recordRate(results, scenario, "replies back to back" + suffix, name, outcome, counts.replies,
                              REPLY_SIZE);
               });
}

} // namespace

void runRequests(Contenders &all, const Counts &counts, Results &results)
{
    runRequestPair(all, counts, results, REQUESTS, "");
}

namespace {

using Record = std::function<void(const std::string &, const RunOutcome &)>;

// One side of a cost-growth pair: its contenders and where their figures go.
struct GrowthSide {
    std::vector<Entry> entries;
    Record record;
};

// Both sides of a pair in every repetition (the side that goes first
// alternates), so that whatever changes on the machine from one repetition
// to the next reaches both sides alike.
void rotatePair(const GrowthSide &few, const GrowthSide &many, int repetitions)
{
    for (int rep = 0; rep < repetitions; ++rep) {
        const GrowthSide *order[] = {&few, &many};
        if (rep % 2 == 1)
            std::swap(order[0], order[1]);
        for (const GrowthSide *side : order)
            for (const Entry &entry : rotated(side->entries, rep))
                side->record(entry.name, entry.run());
    }
}

} // namespace

// Each pair below runs one workload twice, with only the amount of state kept in the bus
// differing. The bus's runner is replaced by one that builds up that state; the other contenders
// do the same plain run on both sides and so show how far two equal runs differ anyway.
void runCostGrowth(Contenders &all, const Counts &counts, Results &results)
{
    RunSpec plain = counts.plan();
    plain.messages = counts.smallMessages;
    RunSpec stream = counts.plan();
    stream.stream = true;
    stream.posters = 4;
    stream.messages = counts.streamMessages;
    RunSpec released = plain;
    released.messages = counts.releasedMessages;
    auto record = [&](const std::string &config, uint64_t messages, uint32_t payloadSize) -> Record {
        return [&results, config, messages, payloadSize](const std::string &name, const RunOutcome &outcome) {
            recordRate(results, GROWTH, config, name, outcome, messages, payloadSize);
        };
    };

    // A fresh core per run: admissions and request IDs stay open for the
    // core's life.
    auto freshCore = [&all, &counts](const std::function<bool()> &prepare) {
        all.bus.start();
        // The drain comes after prepare, so that the opening messages are through before the clock
        // starts. If prepare fails, the drain is skipped.
        return prepare() && drainBus(all.bus, counts.timeoutMs);
    };
    auto withIds = [&all](uint32_t ids) { return [&all, ids] { return openRequestIds(all.bus, ids); }; };
    const auto failed = [](const char *what) { return RunOutcome{false, std::string("bus: ") + what, 0, {}}; };

    // Payloads kept by a slow subscriber: the holder bookkeeping grows.
    auto holding = [&](uint32_t held) {
        GrowthSide side{queueEntries(all, plain),
                        record(std::to_string(held) + " payloads held", plain.messages, plain.payloadSize)};
        // held is a parameter of the enclosing lambda and gone by the time the runner is called,
        // so it is copied. Index 0 is the bus only as long as all.queues() lists it first.
        side.entries[0].run = [&all, plain, held, freshCore, failed, &counts] {
            if (!freshCore([] { return true; }))
                return failed("core did not start");
            return runHolding(all.bus, plain, held, counts.timeoutMs);
        };
        return side;
    };
    rotatePair(holding(counts.fewHeld), holding(counts.manyHeld), counts.repetitions);

    auto admitted = [&](uint32_t admissions) {
        GrowthSide side{queueEntries(all, stream),
                        record("stream, " + std::to_string(admissions) + " other admissions open", stream.messages,
                               stream.payloadSize)};
        side.entries[0].run = [&all, stream, admissions, freshCore, failed] {
            if (!freshCore([&] { return openAdmissions(all.bus, admissions); }))
                return failed("opening admissions failed");
            return runMessages(all.bus, stream);
        };
        return side;
    };
    rotatePair(admitted(counts.fewAdmissions), admitted(counts.manyAdmissions), counts.repetitions);

    auto plainWith = [&](uint32_t ids) {
        GrowthSide side{queueEntries(all, plain),
                        record(std::to_string(ids) + " request IDs ever opened", plain.messages, plain.payloadSize)};
        side.entries[0].run = [&all, plain, ids, freshCore, withIds, failed] {
            if (!freshCore(withIds(ids)))
                return failed("opening request IDs failed");
            return runMessages(all.bus, plain);
        };
        return side;
    };
    rotatePair(plainWith(counts.fewRequestIds), plainWith(counts.manyRequestIds), counts.repetitions);

    auto repliesWith = [&](uint32_t ids) {
        GrowthSide side{requestEntries(all, false, counts.replies, counts.timeoutMs),
                        record("replies, " + std::to_string(ids) + " request IDs ever opened", counts.replies,
                               REPLY_SIZE)};
        // Copied out before the next line overwrites it: a runner that looked up entries[0].run
        // when called would find itself and recurse without end.
        const auto busReplies = side.entries[0].run;
        side.entries[0].run = [ids, freshCore, withIds, failed, busReplies] {
            if (!freshCore(withIds(ids)))
                return failed("opening request IDs failed");
            return busReplies();
        };
        return side;
    };
    rotatePair(repliesWith(counts.fewRequestIds), repliesWith(counts.manyRequestIds), counts.repetitions);

    // Every message kept and released: a release that frees a buffer also
    // looks for a reply waiter it may free.
    auto keptWith = [&](uint32_t ids) {
        GrowthSide side{queueEntries(all, released),
                        record("kept and released, " + std::to_string(ids) + " request IDs ever opened",
                               released.messages, released.payloadSize)};
        side.entries[0].run = [&all, released, ids, freshCore, withIds, failed, &counts] {
            if (!freshCore(withIds(ids)))
                return failed("opening request IDs failed");
            // With a hold of 1 an arriving payload displaces the one before it, so releases happen
            // throughout the run and not just at its end.
            return runHolding(all.bus, released, 1, counts.timeoutMs);
        };
        return side;
    };
    rotatePair(keptWith(counts.fewRequestIds), keptWith(counts.manyRequestIds), counts.repetitions);
    // Leaves a fresh core behind, without the request IDs opened for the last runs.
    all.bus.start();
}

int profileBus(uint32_t payloadSize, int posters, int subscribers, uint64_t messages,
               const Pinning &pinning, int scrapePort, const ProfileSetup &setup)
{
    BusContender bus;
    std::unique_ptr<StatusScrape> scrape;
    if (scrapePort != 0)
        scrape = std::make_unique<StatusScrape>(bus, scrapePort);
    bus.start();
    if (scrape)
        scrape->start();
    if (pinning.on() && !bus.pinDelivery(pinning.deliveryCpu())) {
        std::fprintf(stderr, "bus: the delivery thread could not be pinned\n");
        return 1;
    }
    if (pinning.on())
        bus.pinHelpers(pinning.helperCpu());
    RunSpec plan;
    plan.pinning = pinning;
    plan.payloadSize = payloadSize;
    plan.posters = posters;
    plan.subscribers = subscribers;
    plan.messages = messages;
    plan.timeoutMs = 600000; // slow under instrumentation
    // With 0 request IDs this is just a drain. It stands before the loop so that the opening
    // messages do not fall into the first timed run.
    if (!openRequestIds(bus, setup.requestIds) || !drainBus(bus, plan.timeoutMs)) {
        std::fprintf(stderr, "bus: opening request IDs failed\n");
        return 1;
    }
    const std::unique_ptr<Contender> handedOver = handoverContender(bus, setup.handover);
    if (!setup.handover.empty() && handedOver == nullptr) {
        std::fprintf(stderr, "bench: --handover is adopt, external or external-malloc\n");
        return 1;
    }
    Contender &poster = handedOver != nullptr ? *handedOver : static_cast<Contender &>(bus);
    for (int run = 0; run < 10; ++run) {
        const uint32_t replyId = 0x10000000u + uint32_t(run);
        // replies takes precedence over held, and held over a handover: the handover contender is
        // used in plain runs only.
        const RunOutcome outcome = setup.replies ? busReplyStream(bus, messages, replyId, plan.timeoutMs)
                                   : setup.held != 0 ? runHolding(bus, plan, setup.held, plan.timeoutMs)
                                                     : runMessages(poster, plan);
        if (!outcome.ok) {
            std::fprintf(stderr, "%s\n", outcome.error.c_str());
            return 1;
        }
        std::fprintf(stderr, "%.3f M messages/s\n", double(messages) / outcome.seconds / 1e6);
    }
    if (scrape)
        std::fprintf(stderr, "status endpoint: /metrics read once a second, %u answered, %u failed\n",
                     scrape->answered(), scrape->failed());
    return 0;
}

void runIdle(Contenders &all, Results &results)
{
    if (!all.bus.running())
        all.bus.start();
    // Gives start-up work time to finish, so that it is less likely to count as idle load.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpuBefore = cpuSeconds();
    const int64_t wallBefore = nowNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Divides by the measured time, as sleep_for may last longer than asked. 0.005 s of CPU time
    // over 1.0 s gives 0.5 %; with several busy threads the figure can exceed 100 %.
    const double share = (cpuSeconds() - cpuBefore) / (double(nowNs() - wallBefore) / 1e9);
    results.add(IDLE, "whole process, bus started, nothing posted", "bus", "% of one core", share * 100);
}

} // namespace bench
