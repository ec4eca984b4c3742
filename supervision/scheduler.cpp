// scheduler.cpp - start-up Reads, clock jumps and memory samples.
#include "supervision/scheduler.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/core.h"
#include "diagnostics/watchdog.h"
#include "pluginhost/call_thread.h"
#include "service/notify.h"
#include "service/status_line.h"
#include "service/watchdog_ping.h"
#include "supervision/memory_return.h"

namespace {

constexpr int CYCLE_MS = 100;
constexpr int64_t ANNOUNCED_JUMP_SECONDS = 1; // jumps beyond this are announced
constexpr uint64_t UPPER_MEMORY_CAP = 0xC0000000u;
constexpr uint64_t LOWER_MEMORY_CAP = 0x80000000u;

int32_t clampToInt32(int64_t value)
{
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

} // namespace

uint64_t memoryThresholdFor(bool known, uint64_t totalRam)
{
    if (!known)
        return LOWER_MEMORY_CAP;
    if (totalRam > UPPER_MEMORY_CAP)
        return UPPER_MEMORY_CAP;
    if (totalRam > LOWER_MEMORY_CAP)
        return LOWER_MEMORY_CAP;
    return totalRam;
}

void SchedulerThread::execute()
{
    startReadCalls();
    const uint64_t threshold = memoryThreshold();
    const bool throttlingEnabled = core->ReadThrottlingSetting();
    core->statisticsBoard().noteThrottlingEnabled(throttlingEnabled);
    core->statisticsBoard().noteThreshold(threshold);
    HostProbe &host = core->hostProbe();
    time_t previous = 0; // 0: no cycle has run yet
    DeliveryWatch watch;
    FreeMemoryReturner freeMemoryReturner(host.releaseFreeMemory);
    freeMemoryReturner.start();
    const auto watchdogMs = std::chrono::duration_cast<std::chrono::milliseconds>(service::watchdogInterval());
    WatchdogPing watchdog(watchdogMs.count());
    ServiceStatus status;

    while (!signalled()) {
        relax(CYCLE_MS);
        core->WatchDelivery(watch);
        reportHealth(watch, watchdog, status);
        const time_t now = host.now();
        if (previous != 0)
            announceClockJump(secondsBetween(previous, now));
        if (!throttlingEnabled) {
            previous = now;
            continue;
        }
        if (previous == 0)
            core->PostThrottlingState(now);
        // One sample per second of the wall clock.
        if (now == previous)
            continue;
        uint64_t allocated = 0;
        const bool allocatedKnown = host.allocatedBytes(allocated);
        core->statisticsBoard().noteAllocated(allocatedKnown, allocated);
        if (allocatedKnown) {
            const bool wasLow = core->isThrottling();
            const bool low = allocated > threshold;
            core->UpdateThrottling(low, now);
            uint64_t keptFree = 0;
            const bool freeKnown = host.freeBytes(keptFree);
            if (freeMemoryReturnDue(wasLow, low, freeKnown, keptFree))
                freeMemoryReturner.request();
        }
        previous = now;
    }
}

void SchedulerThread::reportHealth(const DeliveryWatch &watch, WatchdogPing &watchdog, ServiceStatus &status)
{
    const int64_t insideMs = watch.call != 0 ? watch.lastCycleMs - watch.firstSeenMs : 0;
    if (watchdog.due(watch.lastCycleMs, insideMs))
        service::notifyWatchdog();
    const bool heldUp = watchdog.withheld() || (watch.call != 0 && watch.warned);
    const wxString call = heldUp ? core->describeCurrentCall() : wxString();
    status.update(serviceStatusLine(runningPlugins, core->isThrottling(), call.ToStdString()));
}

void SchedulerThread::startReadCalls()
{
    // The table is fixed while this thread runs; the count is re-read at each
    // step all the same.
    PluginTable &table = core->pluginTable();
    for (size_t index = 0; index < table.size(); ++index) {
        PluginEntry &row = table[index];
        if (row.hasLibrary())
            ++runningPlugins;
        if (row.hasLibrary() && row.info.acceptsRead != 0)
            StartReadThread(row);
    }
}

uint64_t SchedulerThread::memoryThreshold() const
{
    uint64_t total = 0;
    const bool known = core->hostProbe().totalRam(total);
    return memoryThresholdFor(known, total);
}

void SchedulerThread::announceClockJump(int64_t seconds)
{
    if (seconds >= -ANNOUNCED_JUMP_SECONDS && seconds <= ANNOUNCED_JUMP_SECONDS)
        return;
    core->postText(wxString::Format("system time changed by %d seconds", int(clampToInt32(seconds))));
}
