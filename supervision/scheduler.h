// scheduler.h - the supervision thread: start-up Reads, clock and memory watch.
#pragma once

#include "threads/thread.h"

class Core;

class SchedulerThread : public zelk::Thread {
public:
    explicit SchedulerThread(Core *core) : zelk::Thread(false), core(core) {}
    ~SchedulerThread() override { waitfor(); }

protected:
    void execute() override;

private:
    Core *core;
};
