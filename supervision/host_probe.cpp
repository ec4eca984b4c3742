// host_probe.cpp - the real host: wall clock, tcmalloc and sysinfo.
#include "supervision/host_probe.h"

HostProbe::HostProbe()
    : now([] { return time(nullptr); }),
      allocatedBytes([](uint64_t &) { return false; }),
      totalRam([](uint64_t &) { return false; })
{
}
