// requests.h - request round trips and flow-controlled replies, on the bus
// and rebuilt from two reference queues.
#pragma once

#include <cstdint>

#include "bus_contender.h"
#include "references.h"
#include "timed_runs.h"

namespace bench {

constexpr uint32_t REPLY_SIZE = 64;

// Request -> Read on a call thread -> one reply -> delivery -> completion,
// count times in a row. Request IDs firstId, firstId + 1, ...
RunOutcome busRoundTrips(BusContender &bus, uint64_t count, uint32_t firstId, int64_t timeoutMs);
// One request answered by count replies posted back to back (each waits until
// the previous one is freed), then the completion.
RunOutcome busReplyStream(BusContender &bus, uint64_t count, uint32_t requestId, int64_t timeoutMs);

// The same exchanges on a reference: the request goes through `there` to a
// responder on its consumer thread, which posts the replies through `back`;
// a reply waits until the previous one has been delivered.
RunOutcome referenceRoundTrips(QueueReference &there, QueueReference &back, uint64_t count,
                               int64_t timeoutMs);
RunOutcome referenceReplyStream(QueueReference &there, QueueReference &back, uint64_t count,
                                int64_t timeoutMs);

} // namespace bench
