// diagnostics.cpp - diagnostics' state: the watchdog and the stop watcher.
#include "diagnostics/diagnostics.h"

#include "statistics/bus_statistics.h"
#include "statistics/current_call.h"
#include "statistics/statistics_board.h"

Diagnostics::Diagnostics(PluginRows &rows, const CurrentCall &currentCall, BusStatistics &statistics,
                         StatisticsBoard &board, const std::atomic<bool> &throttling, PluginHealthBoard &health,
                         Settings settings)
    : rows(rows), currentCall(currentCall), statistics(statistics), board(board), throttling(throttling),
      health(health), settings(settings), watchdog(rows, currentCall, board, settings.hangThreshold)
{
}

Diagnostics::~Diagnostics() = default;

void Diagnostics::started()
{
    board.noteStart();
    watchdog.restart();
}

void Diagnostics::watchDelivery()
{
    watchdog.watchDelivery();
}

wxString Diagnostics::describeCurrentCall()
{
    return watchdog.describeCurrentCall();
}

void Diagnostics::reportBlockedReply(uint32_t requestId, uint32_t replierId, const std::vector<uint32_t> &holders,
                                     int waitedMs)
{
    watchdog.reportBlockedReply(requestId, replierId, holders, waitedMs);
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
