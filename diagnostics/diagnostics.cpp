// diagnostics.cpp - diagnostics' state: the watchdog and the stop watcher.
#include "diagnostics/diagnostics.h"

#include <memory>

#include "statistics/bus_statistics.h"
#include "statistics/current_call.h"
#include "statistics/statistics_board.h"

// Keeps references to everything passed except settings, which is copied, so those parts must
// outlive this object. The watchdog is built on the same rows, current call and board.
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

// The watcher exists only between here and stopEnds. Its counter callback captures this and reads
// the live delivered count each time it is called.
void Diagnostics::stopBegins()
{
    stopWatcher = std::make_unique<StopWatcher>(settings.stopReportEvery,
                                                [this] { return statistics.deliveredCount(); },
                                                settings.stopTimeout);
}

void Diagnostics::stopEnds()
{
    stopWatcher.reset();
}

// Hands over a plain pointer to the watcher, null outside a stop, so a StopWait is meant to end
// before stopEnds destroys the watcher.
StopWait Diagnostics::watchStop(std::function<wxString()> what)
{
    return StopWait(stopWatcher.get(), std::move(what));
}

// What describeDrain compares against: each report updates it, so the numbers cover the time since
// the previous report and not the whole stop.
struct Diagnostics::DrainLook {
    uint64_t delivered;
    uint64_t call; // the call word then (0: none)
    std::chrono::steady_clock::time_point at;
    std::chrono::steady_clock::time_point callSince; // when that call was first seen
};

StopWait Diagnostics::watchDeliveryStop()
{
    const auto now = std::chrono::steady_clock::now();
    // Shared, because the callback outlives this function and std::function may copy it; all
    // copies must update the same state. The first look is taken now, so the first report already
    // has a start to measure from.
    auto last = std::make_shared<DrainLook>(DrainLook{statistics.deliveredCount(), currentCall.look().call, now, now});
    return watchStop([this, last] { return describeDrain(*last); });
}

wxString Diagnostics::describeDrain(DrainLook &last)
{
    using namespace std::chrono;
    const uint64_t delivered = statistics.deliveredCount();
    const CurrentCall::Seen seen = currentCall.look();
    const auto now = steady_clock::now();
    // Half a second is added before cutting to whole seconds, which rounds: 9.6 s is reported as
    // 10.
    const long long periodS = duration_cast<seconds>(now - last.at + milliseconds(500)).count();
    const bool sameCall = seen.active && seen.call == last.call;
    // A new call, or none, restarts the clock. Durations count from the look that first saw the
    // call, not from its true start: seen first at 10 s and still there at 20 s, it is reported as
    // 10 s.
    if (!sameCall)
        last.callSince = now;
    wxString text = "the delivery thread";
    // The call may return between the look above and this description, which is then empty; the
    // report falls through to the queue figures. With an empty queue and no delivery since the
    // last look, only "the delivery thread" remains.
    const wxString call = sameCall ? watchdog.describeCurrentCall() : wxString();
    if (!call.empty()) {
        // One call has held the thread since the previous look: that is what
        // the stop waits for.
        text += wxString::Format(", %s for %lld s", call,
                                 (long long)duration_cast<seconds>(now - last.callSince).count());
    } else if (const uint64_t depth = statistics.queueDepth(); depth != 0 || delivered != last.delivered) {
        text += wxString::Format(", draining %llu queued messages (%llu delivered in the last %lld s)",
                                 (unsigned long long)depth, (unsigned long long)(delivered - last.delivered),
                                 periodS);
    }
    // Updated last, since the text above is built from the differences to the previous look.
    last.delivered = delivered;
    last.call = seen.call;
    last.at = now;
    return text;
}
