// clock.h - the server's millisecond clocks.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelk {

// Milliseconds on the steady clock: for time spent, never for dates.
inline int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds since the epoch on the wall clock: for time stamps.
inline int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace zelk
