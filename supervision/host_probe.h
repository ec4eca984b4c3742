// host_probe.h - what the supervision reads from the host: wall clock, the
// process's allocated bytes and the machine's RAM. Tests replace these to
// drive the clock and memory without changing the machine.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

struct HostProbe {
    std::function<time_t()> now;
    // Allocated bytes of the process; false when the allocator cannot tell.
    std::function<bool(uint64_t &bytes)> allocatedBytes;
    // Total RAM of the machine; false when it cannot be read.
    std::function<bool(uint64_t &bytes)> totalRam;
    // Bytes the allocator holds free (mapped, not in use, not yet given back);
    // false when it cannot tell.
    std::function<bool(uint64_t &bytes)> freeBytes;
    // Gives the allocator's free pages back to the system (nothing without
    // tcmalloc).
    std::function<void()> releaseFreeMemory;

    HostProbe(); // the real host: time(), tcmalloc, sysinfo()
};

// later - earlier in whole seconds, saturated at the ends of the 64-bit range
// so that absurd clock values never overflow.
int64_t secondsBetween(time_t earlier, time_t later);
