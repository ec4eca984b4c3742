// stop_extension.h - when a long stop asks the service manager for more time.
//
// The service manager kills a stop that outlasts its stop time-out. A stop
// that is still getting somewhere asks for more: the stop watcher looks
// every 100 ms at a progress count (messages delivered, plus one for each
// wait of the stop begun: the delivery thread, each Close, each Unload) and,
// when the count has moved since its last request and a second has passed,
// asks for EXTEND_BY more. A wait that shows no progress (one Close that
// never returns) is therefore given at most EXTEND_BY (and the second
// between two requests) after its start, or after the last message
// delivered, whichever is later; the service manager's own stop time-out,
// when longer, still stands. Times are
// milliseconds of one monotonic clock, given by the caller. With a stop
// timeout (--stop-timeout) no request asks past it: the stop drops the queue
// then, and the service manager's own stop time-out, which the unit sets
// above it, covers Close and Unload.
#pragma once

#include <chrono>
#include <cstdint>

class StopExtension {
public:
    // What each request asks for, and the least time between two.
    static constexpr std::chrono::seconds EXTEND_BY{10};
    static constexpr int64_t REQUEST_EVERY_MS = 1000;

    // One look at nowMs with the progress count; true when a request for
    // EXTEND_BY is to be sent now. The first look always asks.
    bool due(int64_t nowMs, uint64_t progress);
    // With a stop timeout: no request reaches past endMs (a request would
    // ask for less, and none is due from endMs on).
    void endAt(int64_t endMs) { limitMs = endMs; }
    // What a request due at nowMs asks for.
    std::chrono::microseconds askFor(int64_t nowMs) const;

private:
    int64_t limitMs = -1; // -1: none
    bool asked = false;
    int64_t lastRequestMs = 0;
    uint64_t progressAsked = 0;
};
