// process_metrics.cpp - readProcessNumbers from /proc/self.
#include "process_metrics.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The fields of /proc/self/stat after the command's closing parenthesis
// (the command may hold spaces), numbered from 3 as proc(5) numbers them.
bool statFields(std::string fields[], int count)
{
    std::ifstream file("/proc/self/stat");
    std::string line;
    if (!std::getline(file, line))
        return false;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(line.substr(close + 1));
    for (int k = 0; k < count; ++k)
        if (!(rest >> fields[k]))
            return false;
    return true;
}

// The boot time, seconds since 1970 (btime of /proc/stat).
bool bootTime(double &seconds)
{
    std::ifstream file("/proc/stat");
    std::string key;
    while (file >> key) {
        if (key == "btime")
            return bool(file >> seconds);
        file.ignore(1 << 20, '\n');
    }
    return false;
}

uint64_t openDescriptors()
{
    uint64_t count = 0;
    if (DIR *directory = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(directory))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(directory);
        if (count > 0)
            --count; // the directory's own descriptor
    }
    return count;
}

} // namespace

ProcessNumbers readProcessNumbers()
{
    ProcessNumbers numbers;
    // Fields 3 .. 24: utime is 14, stime 15, starttime 22, vsize 23, rss 24.
    std::string fields[22];
    const double ticks = double(sysconf(_SC_CLK_TCK));
    double boot = 0;
    if (!statFields(fields, 22) || ticks <= 0 || !bootTime(boot))
        return numbers;
    numbers.known = true;
    numbers.cpuSeconds = (std::stod(fields[14 - 3]) + std::stod(fields[15 - 3])) / ticks;
    numbers.startTimeSeconds = boot + std::stod(fields[22 - 3]) / ticks;
    numbers.virtualBytes = std::stoull(fields[23 - 3]);
    numbers.residentBytes = std::stoull(fields[24 - 3]) * uint64_t(sysconf(_SC_PAGESIZE));
    numbers.openFds = openDescriptors();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        numbers.maxFds = limit.rlim_cur;
    return numbers;
}
