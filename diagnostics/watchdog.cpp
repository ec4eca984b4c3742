// watchdog.cpp - names the plugin call that holds up the bus.
//
// The one delivery thread is the bus: a Write or IOCTL that does not return
// stops every plugin's traffic. The scheduler thread looks at the published
// current call every cycle (100 ms), warns at the hang threshold (5 s unless
// told), then at each doubling of it,
// and logs one line when such a call has returned; its times are those of
// its looks, so within a cycle of the truth. A reply post held
// up for 5 s by the previous reply of its request says who holds that reply.
// Nothing is stopped or killed: these are diagnoses only.
#include "diagnostics/watchdog.h"

#include <wx/log.h>

#include "diagnostics/plugin_rows.h"
#include "plugin_rules/load_rules.h"
#include "statistics/current_call.h"
#include "statistics/plugin_counts.h"
#include "statistics/statistics_board.h"
#include <zelkserver/plugin_api.h>

namespace {

wxString rowName(const PluginRowView &row)
{
    return wxString::Format("plugin %s ID 0x%08X", row.fileName, unsigned(row.id));
}

} // namespace

Watchdog::Watchdog(PluginRows &rows, const CurrentCall &currentCall, StatisticsBoard &board,
                   std::chrono::seconds hangThreshold, std::function<int64_t()> clockMs)
    : rows(rows), currentCall(currentCall), board(board), hangThresholdS(hangThreshold.count()),
      clockMs(std::move(clockMs))
{
}

wxString Watchdog::idName(uint32_t id)
{
    const wxString name = rows.pluginName(id);
    return wxString::Format("plugin %s ID 0x%08X", name.empty() ? wxString("(unknown)") : name,
                            unsigned(id));
}

void Watchdog::watchDelivery()
{
    const int64_t now = clockMs();
    const CurrentCall::Seen seen = currentCall.look();
    const PluginRowView row = seen.active ? rows.pluginRow(seen.row) : PluginRowView{};
    const bool inside = row.statistics != nullptr;
    // The time since the last look goes to the plugin found inside a call.
    if (inside && watch.lastCycleMs != 0)
        zelk::bump((*row.statistics)[PluginCounter::insideCallsMs], uint64_t(now - watch.lastCycleMs));
    watch.lastCycleMs = now;

    if (watch.call != 0 && (!inside || seen.call != watch.call)) {
        // Returned between the last look and this one.
        if (watch.warned)
            wxLogWarning("%s returned from %s after about %lld ms", rowName(rows.pluginRow(watch.row)),
                         ENTRY_POINT_NAMES[watch.entry],
                         static_cast<long long>(now - watch.firstSeenMs));
        watch.call = 0;
        board.watching(0, 0);
    }
    if (!inside)
        return;
    if (watch.call == 0) {
        watch.call = seen.call;
        watch.row = seen.row;
        watch.entry = seen.entry;
        watch.firstSeenMs = now;
        watch.nextWarnS = hangThresholdS;
        watch.warned = false;
    }
    const int64_t insideMs = now - watch.firstSeenMs;
    board.watching(watch.call, insideMs);
    std::atomic<uint64_t> &longest = (*row.statistics)[PluginCounter::longestCallMs];
    if (uint64_t(insideMs) > longest.load(std::memory_order_relaxed))
        longest.store(uint64_t(insideMs), std::memory_order_relaxed);
    if (insideMs < watch.nextWarnS * 1000)
        return;
    wxLogWarning("%s inside %s for %lld s, delivery to every plugin waits", rowName(row),
                 ENTRY_POINT_NAMES[seen.entry], static_cast<long long>(insideMs / 1000));
    watch.warned = true;
    watch.nextWarnS *= 2;
}

wxString Watchdog::describeCurrentCall()
{
    const CurrentCall::Seen seen = currentCall.look();
    const PluginRowView row = seen.active ? rows.pluginRow(seen.row) : PluginRowView{};
    if (row.statistics == nullptr)
        return wxString();
    return wxString::Format("inside %s of %s", ENTRY_POINT_NAMES[seen.entry], rowName(row));
}

void Watchdog::reportBlockedReply(uint32_t requestId, uint32_t replierId, const std::vector<uint32_t> &holders,
                                  int waitedMs)
{
    wxString holdersText;
    for (uint32_t holder : holders)
        holdersText += (holdersText.empty() ? "" : ", ") + idName(holder);
    if (holdersText.empty()) {
        const wxString call = describeCurrentCall();
        holdersText = call.empty() ? wxString("nobody yet (still queued)")
                                   : "nobody yet (still queued; the delivery thread is " + call + ")";
    }
    wxLogWarning("%s: reply to request %u waits %d s for the previous reply, held by %s",
                 idName(replierId), unsigned(requestId), waitedMs / 1000, holdersText);
}
