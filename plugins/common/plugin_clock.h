// plugin_clock.h - the wall clock in milliseconds, for the shipped plugins'
// time stamps (plugins build against the SDK alone, not the server's clock).
#pragma once

#include <chrono>
#include <cstdint>

inline int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
