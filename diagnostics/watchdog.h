// watchdog.h - the scheduler's watch on the delivery thread's current call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

// Milliseconds of the monotonic clock.
inline int64_t monotonicClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the watchdog remembers between scheduler cycles: the call it watches
// (as published by the delivery thread), when it first saw it, and after how
// many seconds inside it warns next (5, 10, 20, 40...). A new call starts
// over. Times are milliseconds of its clock: the monotonic clock, or one a
// test moves on by hand.
struct DeliveryWatch {
    std::function<int64_t()> clockMs = monotonicClockMs;
    uint64_t call = 0; // 0: no call watched
    std::size_t row = 0;
    int entry = 0;
    int64_t firstSeenMs = 0;
    int64_t nextWarnS = 0;
    bool warned = false;
    int64_t lastCycleMs = 0; // the previous look, 0 before the first
};

// Seconds inside a delivery call before the first warning.
constexpr int64_t FIRST_HANG_WARNING_S = 5;
