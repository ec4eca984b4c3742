// scheduler.cpp - start-up Reads, clock jumps and memory samples.
#include "supervision/scheduler.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <zelkserver/notices.h>
#include "threads/call_record.h"
#include "service/notify.h"
#include "service/status_line.h"
#include "service/watchdog_ping.h"
#include "supervision/memory_return.h"
#include "supervision/supervision.h"
#include "supervision/supervision_port.h"

namespace {

// Runs the supervision thread: it starts the plugins' Reads, settles the throttling setting, then
// cycles until signalled. Each cycle waits, reports health to the service manager, and compares
// the wall clock with the previous cycle's reading to find jumps. With throttling enabled, it then
// samples allocated memory and feeds the result to the throttling state, which also decides
// whether free memory is handed back. The time of the previous cycle links the clock and memory
// looks.
constexpr int64_t ANNOUNCED_JUMP_SECONDS = 1; // jumps beyond this are announced

int32_t clampToInt32(int64_t value)
{
    // Clamping before the cast keeps a huge jump from wrapping: 3000000000 becomes 2147483647, not
    // a negative number.
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

} // namespace

void SchedulerThread::execute()
{
    crash::setThreadRole(crash::ThreadRole::Scheduler);
    SupervisionPort &port = supervision.port();
    Throttling &throttling = supervision.throttling();
    runningPlugins = port.startReadCalls();
    const uint64_t threshold = supervision.memoryThreshold();
    const bool throttlingEnabled = throttling.ReadThrottlingSetting();
    port.noteMemoryWatch(throttlingEnabled, threshold);
    HostProbe &host = supervision.hostProbe();
    const int cycleMs = int(supervision.cycle().count());
    time_t previous = 0; // 0: no cycle has run yet
    FreeMemoryReturner freeMemoryReturner(host.releaseFreeMemory);
    freeMemoryReturner.start();
    WatchdogPing watchdog = WatchdogPing::forInterval(service::watchdogInterval());
    ServiceStatus status;

    while (!signalled()) {
        relax(cycleMs);
        reportHealth(port.watchCycle(), watchdog, status);
        const time_t now = host.now();
        if (previous != 0)
            announceClockJump(secondsBetween(previous, now));
        if (!throttlingEnabled) {
            // Kept up to date even with throttling off, since the jump check above compares
            // against it.
            previous = now;
            continue;
        }
        if (previous == 0)
            throttling.PostThrottlingState(now);
        // One sample per second of the wall clock.
        if (now == previous)
            continue;
        uint64_t allocated = 0;
        const bool allocatedKnown = host.allocatedBytes(allocated);
        port.noteAllocated(allocatedKnown, allocated);
        if (allocatedKnown) {
            // Must be read before UpdateThrottling overwrites the flag; the pair wasLow and low
            // shows whether this sample changed the state.
            const bool wasLow = throttling.isThrottling();
            const bool low = allocated > threshold;
            throttling.UpdateThrottling(low, now);
            uint64_t keptFree = 0;
            const bool freeKnown = host.freeBytes(keptFree);
            if (freeMemoryReturnDue(wasLow, low, freeKnown, keptFree))
                freeMemoryReturner.request();
        }
        previous = now;
    }
}

void SchedulerThread::reportHealth(const DeliveryLook &look, WatchdogPing &watchdog, ServiceStatus &status)
{
    if (watchdog.due(look.nowMs, look.insideCallMs))
        service::notifyWatchdog();
    const bool heldUp = watchdog.withheld() || look.warned;
    // The call is described only when the ping is withheld or a warning stands; otherwise the
    // status line gets an empty text.
    const wxString call = heldUp ? supervision.port().describeCurrentCall() : wxString();
    status.update(serviceStatusLine(runningPlugins, supervision.throttling().isThrottling(), call.ToStdString()));
}

void SchedulerThread::announceClockJump(int64_t seconds)
{
    // A normal tick between cycles gives 0 or 1 and stays silent; 2 or -2 is announced.
    if (seconds >= -ANNOUNCED_JUMP_SECONDS && seconds <= ANNOUNCED_JUMP_SECONDS)
        return;
    supervision.port().postText(wxString::Format(ZELK_TEXT_CLOCK_JUMP, int(clampToInt32(seconds))));
}
