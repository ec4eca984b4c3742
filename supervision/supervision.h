// supervision.h - supervision: what the scheduler thread watches and keeps.
//
// It owns the host probe (clock and memory readings), the throttling state
// with its setting file, and the scheduler's cycle. The scheduler thread
// (scheduler.h) runs on it; the rest of the server is reached only through
// its SupervisionPort.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "supervision/host_probe.h"
#include "supervision/throttling.h"

class SupervisionPort;

// Allocated bytes above which the process counts as short of memory, from the
// machine's total RAM (known false when it could not be read): the whole RAM
// up to 2 GiB, 2 GiB up to and including 3 GiB, 3 GiB above that.
uint64_t memoryThresholdFor(bool known, uint64_t totalRam);

class Supervision {
public:
    Supervision(SupervisionPort &port, std::string settingsFile, std::chrono::milliseconds cycle);
    Supervision(const Supervision &) = delete;
    Supervision &operator=(const Supervision &) = delete;

    SupervisionPort &port() { return serverPort; }
    HostProbe &hostProbe() { return probe; }
    Throttling &throttling() { return state; }
    std::chrono::milliseconds cycle() const { return cycleLength; }
    // The process's memory threshold, from the machine's RAM.
    uint64_t memoryThreshold();

private:
    SupervisionPort &serverPort;
    HostProbe probe;
    Throttling state;
    const std::chrono::milliseconds cycleLength;
};
