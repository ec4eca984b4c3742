// watchdog.h - the scheduler's watch on the delivery thread's current call.
#pragma once

#include <cstddef>
#include <cstdint>

// What the watchdog remembers between scheduler cycles: the call it watches
// (as published by the delivery thread), when it first saw it, and after how
// many seconds inside it warns next (5, 10, 20, 40...). A new call starts
// over. Times are milliseconds of the monotonic clock.
struct DeliveryWatch {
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
