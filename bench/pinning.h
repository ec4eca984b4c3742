// pinning.h - fixed cores for the posting and delivering threads (--pin).
//
// With pinning on, every contender's delivering thread (the bus's delivery
// thread, each reference's consumer) runs on the first chosen core and
// posting thread p on the core after it plus p, so that repeated runs see the
// same placement instead of wherever the scheduler put the threads this time.
// Cores are counted among those the process may use, wrapping around when
// there are fewer than the run needs. The bus's plugins' own threads run on
// the core after the first poster's.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <vector>

namespace bench {

// The CPUs this process may run on, in ascending order.
inline std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

// Pins a thread to one CPU; false when the system refused.
inline bool pinThread(pthread_t thread, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

struct Pinning {
    // Position of the delivering thread's core among the allowed CPUs; -1: off.
    int first = -1;

    bool on() const { return first >= 0; }
    int deliveryCpu() const { return cpuAt(0); }
    int posterCpu(int poster) const { return cpuAt(1 + poster); }
    // The bus plugins' own threads (a subscriber releasing what it kept, a
    // reader replying from Read): the core of the second poster, free in
    // every scenario with one poster.
    int helperCpu() const { return cpuAt(2); }

private:
    int cpuAt(int offset) const
    {
        static const std::vector<int> cpus = allowedCpus();
        if (!on() || cpus.empty())
            return -1;
        return cpus[size_t(first + offset) % cpus.size()];
    }
};

} // namespace bench
