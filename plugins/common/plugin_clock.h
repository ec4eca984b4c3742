// plugin_clock.h - the wall clock and a monotonic one in milliseconds, for the
// shipped plugins (plugins build against the SDK alone, not the server's clock).
#pragma once

#include <chrono>
#include <cstdint>

inline int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A monotonic clock in milliseconds, for how long something has lasted.
inline int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
