// scheduler.cpp - start-up Reads, clock jumps and memory samples.
#include "supervision/scheduler.h"

#include "core/core.h"

void SchedulerThread::execute()
{
    while (!signalled())
        relax(100);
}
