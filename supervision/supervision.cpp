// supervision.cpp - supervision's state: the host probe and the throttling.
#include "supervision/supervision.h"

namespace {

// Turns the machine's RAM size into the allocation limit the memory watch compares against.
constexpr uint64_t UPPER_MEMORY_CAP = 0xC0000000u;
constexpr uint64_t LOWER_MEMORY_CAP = 0x80000000u;

} // namespace

uint64_t memoryThresholdFor(bool known, uint64_t totalRam)
{
    if (!known)
        return LOWER_MEMORY_CAP;
    // Caps are tried from the larger down, each strictly: 8 GiB gives 3 GiB, exactly 3 GiB falls
    // through to 2 GiB, and 1 GiB is returned unchanged.
    if (totalRam > UPPER_MEMORY_CAP)
        return UPPER_MEMORY_CAP;
    if (totalRam > LOWER_MEMORY_CAP)
        return LOWER_MEMORY_CAP;
    return totalRam;
}

Supervision::Supervision(SupervisionPort &port, std::string settingsFile, std::chrono::milliseconds cycle)
    : serverPort(port), state(port, std::move(settingsFile)), cycleLength(cycle)
{
}

uint64_t Supervision::memoryThreshold()
{
    uint64_t total = 0;
    const bool known = probe.totalRam(total);
    return memoryThresholdFor(known, total);
}
