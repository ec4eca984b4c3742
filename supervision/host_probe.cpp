// host_probe.cpp - the real host: wall clock, tcmalloc and sysinfo.
#include "supervision/host_probe.h"

#include <cstddef>
#include <limits>
#include <sys/sysinfo.h>

#if defined(ZELK_HAVE_TCMALLOC)
#include <gperftools/malloc_extension.h>
#endif

namespace {

// Supplies the default functions of HostProbe from time(), tcmalloc and sysinfo(), and a clock
// difference that cannot overflow. The reading functions return false and leave bytes alone when
// the host cannot tell, so callers must check the result before using the number.
bool allocatorProperty(const char *name, uint64_t &bytes)
{
#if defined(ZELK_HAVE_TCMALLOC)
    size_t value = 0;
    if (!MallocExtension::instance()->GetNumericProperty(name, &value))
        return false;
    bytes = value;
    return true;
#else
    // Without tcmalloc (sanitizer builds) the allocator cannot tell.
    (void)name;
    (void)bytes;
    return false;
#endif
}

bool allocatorCurrentBytes(uint64_t &bytes)
{
    return allocatorProperty("generic.current_allocated_bytes", bytes);
}

bool allocatorFreeBytes(uint64_t &bytes)
{
    return allocatorProperty("tcmalloc.pageheap_free_bytes", bytes);
}

void allocatorReleaseFreeMemory()
{
#if defined(ZELK_HAVE_TCMALLOC)
    MallocExtension::instance()->ReleaseFreeMemory();
#endif
}

bool machineTotalRam(uint64_t &bytes)
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
        return false;
    // sysinfo counts RAM in units of mem_unit bytes: 4194304 units of 4096 are 16 GiB. A unit of 0
    // is taken as 1, which keeps the total from becoming 0.
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    bytes = uint64_t(info.totalram) * unit;
    return true;
}

} // namespace

HostProbe::HostProbe()
    : now([] { return time(nullptr); }),
      allocatedBytes(allocatorCurrentBytes),
      totalRam(machineTotalRam),
      freeBytes(allocatorFreeBytes),
      releaseFreeMemory(allocatorReleaseFreeMemory)
{
}

int64_t secondsBetween(time_t earlier, time_t later)
{
    int64_t difference;
    if (!__builtin_sub_overflow(int64_t(later), int64_t(earlier), &difference))
        return difference;
    // On overflow the order of the two times gives the sign of the saturated result.
    return later > earlier ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
