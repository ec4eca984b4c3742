// watchdog.h - the scheduler's watch on the delivery thread's current call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

class CurrentCall;
class PluginRows;
class StatisticsBoard;

// Milliseconds of the monotonic clock.
inline int64_t monotonicClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the watchdog remembers between scheduler cycles: the call it watches
// (as published by the delivery thread), when it first saw it, and after how
// many seconds inside it warns next (the threshold, then each doubling). A
// new call starts over. Times are milliseconds of the watchdog's clock: the
// monotonic clock, or one a test moves on by hand.
struct DeliveryWatch {
    uint64_t call = 0; // 0: no call watched
    std::size_t row = 0;
    int entry = 0;
    int64_t firstSeenMs = 0;
    int64_t nextWarnS = 0;
    bool warned = false;
    int64_t lastCycleMs = 0; // the previous look, 0 before the first
};

class Watchdog {
public:
    Watchdog(PluginRows &rows, const CurrentCall &currentCall, StatisticsBoard &board,
             std::chrono::seconds hangThreshold, std::function<int64_t()> clockMs = monotonicClockMs);

    // Forgets the call watched (at start).
    void restart() { watch = DeliveryWatch{}; }
    // One scheduler cycle's look (see Diagnostics::watchDelivery).
    void watchDelivery();
    wxString describeCurrentCall();
    const DeliveryWatch &watching() const { return watch; }
    void reportBlockedReply(uint32_t requestId, uint32_t replierId, const std::vector<uint32_t> &holders,
                            int waitedMs);

private:
    wxString idName(uint32_t id);

    PluginRows &rows;
    const CurrentCall &currentCall;
    StatisticsBoard &board;
    const int64_t hangThresholdS;
    const std::function<int64_t()> clockMs;
    DeliveryWatch watch;
};
