// locked_counts.h - the numbers that only the bus's locks give.
#pragma once

#include <cstdint>
#include <map>

#include "core/holder_registry.h"
#include "core/statistics.h"

// What the statistics read under the bus's locks at one moment: taken by the
// thread that logs the statistics block and by the scheduler's sample, never
// by a plugin's call for the statistics.
struct LockedCounts {
    BusCounts bus;                                   // every counter of the bus block
    bool allocatedKnown = false;                     // allocatedBytes could be read
    std::map<uint32_t, HolderRegistry::Kept> kept;   // by holder ID
};
