// process_metrics.h - the process's own numbers, read from /proc, under the
// names every Prometheus exporter gives them (process_cpu_seconds_total,
// process_resident_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds, process_virtual_memory_bytes).
#pragma once

#include <cstdint>

struct ProcessNumbers {
    bool known = false; // /proc could be read
    double cpuSeconds = 0;
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
    uint64_t openFds = 0;
    uint64_t maxFds = 0;
    double startTimeSeconds = 0; // since 1970
};

ProcessNumbers readProcessNumbers();
