// process_memory.h - what this process holds: the allocator's bytes in use
// (tcmalloc's generic.current_allocated_bytes) and its resident set.
#pragma once

#include <cstddef>
#include <fstream>

#include <gperftools/malloc_extension.h>
#include <unistd.h>

namespace bench {

inline size_t allocatedBytes()
{
    size_t bytes = 0;
    MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
    return bytes;
}

inline double residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * double(sysconf(_SC_PAGESIZE));
}

} // namespace bench
