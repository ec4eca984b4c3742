// watchdog.cpp - names the plugin call that holds up the bus.
//
// The one delivery thread is the bus: a Write or IOCTL that does not return
// stops every plugin's traffic. The scheduler thread looks at the published
// current call every cycle (100 ms), warns at 5 s, 10 s, 20 s, 40 s... inside
// and logs one line when such a call has returned; its times are those of
// its looks, so within a cycle of the truth. A reply post held
// up for 5 s by the previous reply of its request says who holds that reply.
// Nothing is stopped or killed: these are diagnoses only.
#include "diagnostics/watchdog.h"

#include <chrono>

#include <wx/log.h>

#include "core/core.h"

namespace {

int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

wxString rowName(const PluginEntry &row)
{
    return wxString::Format("plugin %s ID 0x%08X", row.fileName, unsigned(row.info.id));
}

wxString idName(Core &core, uint32_t id)
{
    const wxString name = core.pluginName(id);
    return wxString::Format("plugin %s ID 0x%08X", name.empty() ? wxString("(unknown)") : name,
                            unsigned(id));
}

} // namespace

void Core::WatchDelivery(DeliveryWatch &watch)
{
    const int64_t now = monotonicMs();
    SampleStatistics();
    const CurrentCall::Seen seen = currentCall.look();
    const bool inside = seen.active && seen.row < plugins.size();
    // The time since the last look goes to the plugin found inside a call.
    if (inside && watch.lastCycleMs != 0)
        zelk::bump((*plugins[seen.row].statistics)[PluginCounter::insideCallsMs], uint64_t(now - watch.lastCycleMs));
    watch.lastCycleMs = now;

    if (watch.call != 0 && (!inside || seen.call != watch.call)) {
        // Returned between the last look and this one.
        if (watch.warned)
            wxLogWarning("%s returned from %s after about %lld ms", rowName(plugins[watch.row]),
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
        watch.nextWarnS = FIRST_HANG_WARNING_S;
        watch.warned = false;
        board.watching(watch.call, watch.firstSeenMs);
    }
    const int64_t insideMs = now - watch.firstSeenMs;
    std::atomic<uint64_t> &longest = (*plugins[seen.row].statistics)[PluginCounter::longestCallMs];
    if (uint64_t(insideMs) > longest.load(std::memory_order_relaxed))
        longest.store(uint64_t(insideMs), std::memory_order_relaxed);
    if (insideMs < watch.nextWarnS * 1000)
        return;
    wxLogWarning("%s inside %s for %lld s, delivery to every plugin waits", rowName(plugins[seen.row]),
                 ENTRY_POINT_NAMES[seen.entry], static_cast<long long>(insideMs / 1000));
    watch.warned = true;
    watch.nextWarnS *= 2;
}

wxString Core::describeCurrentCall()
{
    const CurrentCall::Seen seen = currentCall.look();
    if (!seen.active || seen.row >= plugins.size())
        return wxString();
    return wxString::Format("inside %s of %s", ENTRY_POINT_NAMES[seen.entry], rowName(plugins[seen.row]));
}

void Core::ReportBlockedReply(uint32_t requestId, uint32_t replierId, const void *inFlight)
{
    wxString holdersText;
    for (uint32_t holder : holders.holdersOf(inFlight))
        holdersText += (holdersText.empty() ? "" : ", ") + idName(*this, holder);
    if (holdersText.empty()) {
        const wxString call = describeCurrentCall();
        holdersText = call.empty() ? wxString("nobody yet (still queued)")
                                   : "nobody yet (still queued; the delivery thread is " + call + ")";
    }
    wxLogWarning("%s: reply to request %u waits %d s for the previous reply, held by %s",
                 idName(*this, replierId), unsigned(requestId),
                 ReplyWaiters::LONG_WAIT_MS / 1000, holdersText);
}
