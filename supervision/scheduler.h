// scheduler.h - the supervision thread: start-up Reads, clock and memory watch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "threads/thread.h"

class ServiceStatus;
class Supervision;
class WatchdogPing;
struct DeliveryLook;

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
    // The service manager's view of the bus: the watchdog ping while it is
    // alive, and the status line when it changes.
    void reportHealth(const DeliveryLook &look, WatchdogPing &watchdog, ServiceStatus &status);

    Supervision &supervision;
    std::size_t runningPlugins = 0; // rows with a library, counted at start
};
