// scheduler.h - the supervision thread: start-up Reads, clock and memory watch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "threads/thread.h"

class Core;
class ServiceStatus;
class WatchdogPing;
struct DeliveryWatch;

class SchedulerThread : public zelk::Thread {
public:
    explicit SchedulerThread(Core *core) : zelk::Thread(false), core(core) { setName("zelk scheduler"); }
    ~SchedulerThread() override { waitfor(); }

protected:
    void execute() override;

private:
    void startReadCalls();
    uint64_t memoryThreshold() const;
    void announceClockJump(int64_t seconds);
    // The service manager's view of the bus: the watchdog ping while it is
    // alive, and the status line when it changes.
    void reportHealth(const DeliveryWatch &watch, WatchdogPing &watchdog, ServiceStatus &status);

    Core *core;
    std::size_t runningPlugins = 0; // rows with a library, counted at start
};

// Allocated bytes above which the process counts as short of memory, from the
// machine's total RAM (known false when it could not be read): the whole RAM
// up to 2 GiB, 2 GiB up to and including 3 GiB, 3 GiB above that.
uint64_t memoryThresholdFor(bool known, uint64_t totalRam);
