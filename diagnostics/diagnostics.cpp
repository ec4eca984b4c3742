// diagnostics.cpp - diagnostics' state: the watchdog, the stop watcher and
// the start time.
#include "diagnostics/diagnostics.h"

#include "diagnostics/statistics.h"

Diagnostics::Diagnostics(PluginRows &rows, const CurrentCall &currentCall, BusStatistics &statistics,
                         Settings settings)
    : rows(rows), statistics(statistics), settings(settings),
      watchdog(rows, currentCall, statistics, settings.hangThreshold)
{
}

Diagnostics::~Diagnostics() = default;

void Diagnostics::started()
{
    startedAt = std::chrono::steady_clock::now();
    watchdog.restart();
}

void Diagnostics::WatchDelivery()
{
    watchdog.WatchDelivery();
}

wxString Diagnostics::describeCurrentCall()
{
    return watchdog.describeCurrentCall();
}

void Diagnostics::ReportBlockedReply(uint32_t requestId, uint32_t replierId, const std::vector<uint32_t> &holders,
                                     int waitedMs)
{
    watchdog.ReportBlockedReply(requestId, replierId, holders, waitedMs);
}

void Diagnostics::stopBegins()
{
    stopWatcher = std::make_unique<StopWatcher>(settings.stopReportEvery,
                                                [this] { return statistics.deliveredCount(); });
}

void Diagnostics::stopEnds()
{
    stopWatcher.reset();
}

StopWait Diagnostics::watchStop(std::function<wxString()> what)
{
    return StopWait(stopWatcher.get(), std::move(what));
}
