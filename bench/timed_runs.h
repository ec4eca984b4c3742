// timed_runs.h - one timed run of a contender: posting threads released together,
// receivers counted, time from the first post to the last arrival.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contender.h"
#include "pinning.h"

namespace bench {

constexpr int STREAM_SOURCES = 16;
constexpr uint32_t STREAM_SOURCE_BASE = 0x00D00000u;
// A stream source re-opens its admission every this many messages, before
// the core's limit would refuse one.
constexpr uint32_t STREAM_REOPEN_EVERY = 700;

struct RunSpec {
    uint32_t payloadSize = 64;
    int posters = 1;
    int subscribers = 1;
    uint64_t messages = 1000;  // in all, split among the posters
    bool stream = false;       // stream messages from STREAM_SOURCES sources
    int64_t periodNs = 0;      // paced posting (one poster); 0 = full speed
    bool latency = false;      // record post-to-arrival times at sink 0
    int64_t timeoutMs = 30000; // a run that delivers too little fails
    Pinning pinning;           // cores of the posting threads (--pin)
};

struct RunOutcome {
    bool ok = false;
    std::string error;
    double seconds = 0;
    std::vector<int64_t> latencies; // ns, arrival order
};

RunOutcome runMessages(Contender &contender, const RunSpec &plan);
// memcpy of the payload size, messages times in all, split among posters.
RunOutcome runMemcpy(const RunSpec &plan);
// Waits until the sink's count reaches target or the deadline passes.
bool waitForCount(SinkState &sink, uint64_t target, int64_t timeoutMs);

} // namespace bench
