// scheduler.h - the supervision thread: start-up Reads, clock and memory watch.
#pragma once

#include <cstdint>

#include "threads/thread.h"

class Supervision;

class SchedulerThread : public zelk::Thread {
public:
    explicit SchedulerThread(Supervision &supervision) : zelk::Thread(false), supervision(supervision)
    {
        setName("zelk scheduler");
    }
    ~SchedulerThread() override { waitfor(); }

protected:
    void execute() override;

private:
    void announceClockJump(int64_t seconds);

    Supervision &supervision;
};
