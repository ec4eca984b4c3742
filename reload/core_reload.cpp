// core_reload.cpp - the operator's reload: a notice to every plugin.
//
// The core itself reads nothing again (core.xml is read once per start);
// each plugin reads its own configuration when the notice reaches it and
// says what it did in a "reload: " line. The notice goes with
// FLAG_IOCTL_OTHERS from CORE_ID, so every loaded plugin that exports IOCTL
// gets it as operation 2, in queue order after everything posted before.
#include <wx/log.h>

#include <zelkserver/notices.h>

#include "core/bus.h"
#include "core/core.h"
#include "diagnostics/diagnostics.h"
#include "threads/sync.h"

namespace {

// Every message queued up to now has been delivered or dropped.
bool deliveredUpTo(const BusStatistics &statistics, uint64_t queued)
{
    const BusCounts totals = statistics.totals();
    return totals[BusCounter::delivered] + totals[BusCounter::drained] >= queued;
}

} // namespace

Core::Reloaded Core::reload(std::chrono::milliseconds wait)
{
    Reloaded reloaded;
    ReloadReport &report = diagnostics().reloadReport();
    report.begin();
    if (bus().postText(ZELK_TEXT_RELOAD, FLAG_IOCTL_OTHERS) != POST_OK) {
        report.end();
        return reloaded;
    }
    // Queue order: once everything queued so far is through, so is the
    // notice (and each plugin's reload with it).
    const uint64_t queued = bus().statistics().totals()[BusCounter::queued];
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!(reloaded.delivered = deliveredUpTo(bus().statistics(), queued)) &&
           std::chrono::steady_clock::now() < deadline)
        zelk::sleepMs(10);
    reloaded.said = report.end();
    return reloaded;
}
