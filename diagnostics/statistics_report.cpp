// statistics_report.cpp - the statistics block (SIGUSR1) and the report of
// payloads plugins still keep when they are closed.
//
// The block is a run of lines that all start with "statistics: ", logged
// together from the thread that asks for it: first the bus, then one line per
// plugin in table order.
#include <wx/log.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/plugin_rows.h"
#include "statistics/counter_places.h"
#include <zelkserver/plugin_statistics.h>

namespace {

const char *const KIND_NAMES[MESSAGE_KINDS] = {"releases", "sourced", "completions", "requests"};

unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// The block's posts by kind: "1 releases, 2 sourced, ...".
wxString postedText(const ZelkStatistics &bus)
{
    const uint64_t posted[MESSAGE_KINDS] = {bus.postedReleases, bus.postedSourced, bus.postedCompletions,
                                            bus.postedRequests};
    wxString text;
    for (std::size_t k = 0; k < MESSAGE_KINDS; ++k)
        text += wxString::Format("%s%llu %s", k == 0 ? "" : ", ", ull(posted[k]), KIND_NAMES[k]);
    return text;
}

// The block's refusals by status, those counted only: "2 status 5, 1 other".
wxString refusalsText(const ZelkStatistics &bus)
{
    const uint64_t refused[REFUSAL_KINDS + 1] = {bus.refusedNoRequest, bus.refusedNotAdmitted,
                                                 bus.refusedAdmissionLimit, bus.refusedThrottled,
                                                 bus.refusedNoMemory, bus.refusedOther};
    wxString text;
    for (std::size_t k = 0; k <= REFUSAL_KINDS; ++k) {
        if (refused[k] == 0)
            continue;
        if (!text.empty())
            text += ", ";
        if (k < REFUSAL_KINDS)
            text += wxString::Format("%llu status %d", ull(refused[k]), int(COUNTED_REFUSALS[k]));
        else
            text += wxString::Format("%llu other", ull(refused[k]));
    }
    return text.empty() ? wxString("none") : text;
}

} // namespace

void Diagnostics::reportStatistics(const LockedCounts &now)
{
    // Counted under the bus's locks, as of now; the thread that calls Start
    // and Stop asks for it between them.
    ZelkStatistics bus;
    fillStatistics(bus, &now);

    wxLogMessage("statistics: uptime %lld s", static_cast<long long>(bus.uptimeSeconds));
    wxLogMessage("statistics: posted %s; refused %s", postedText(bus), refusalsText(bus));
    wxLogMessage("statistics: delivered %llu; queue depth %llu, peak %llu (sampled every %lld ms)",
                 ull(bus.delivered), ull(bus.queueDepth), ull(bus.peakQueueDepth),
                 static_cast<long long>(settings.cycle.count()));
    wxLogMessage("statistics: payload bytes copied %llu; payloads held %llu (%llu bytes)",
                 ull(bus.payloadBytesCopied), ull(bus.payloadsHeld), ull(bus.payloadBytesHeld));
    wxLogMessage("statistics: stream admissions open %llu; requests open %llu, replies waiting %d",
                 ull(bus.streamAdmissionsOpen), ull(bus.requestsOpen), int(bus.repliesWaiting));
    wxLogMessage("statistics: throttling %s, allocated %s bytes, threshold %llu bytes",
                 bus.throttlingActive != 0 ? "on" : "off",
                 bus.allocatedKnown != 0 ? wxString::Format("%llu", ull(bus.allocatedBytes)) : wxString("unknown"),
                 ull(bus.memoryThresholdBytes));

    // One line per plugin row, in table order (the unattributed row has none).
    for (uint32_t index = 0; index < bus.pluginCount; ++index) {
        ZelkPluginStatistics row;
        if (!fillPluginStatistics(index, row, &now))
            break;
        wxLogMessage("statistics: plugin %s ID 0x%08X: Write %llu, IOCTL %llu, Read %llu, keeps %llu "
                     "(%llu bytes), inside Write and IOCTL about %llu ms, longest seen %llu ms",
                     wxString(row.fileName, wxConvFile), unsigned(row.id), ull(row.writes), ull(row.ioctls),
                     ull(row.reads), ull(row.keptPayloads), ull(row.keptBytes), ull(row.insideCallsMs),
                     ull(row.longestCallMs));
    }
}

void Diagnostics::reportKeptPayloads(const std::map<uint32_t, KeptPayloads> &kept)
{
    for (std::size_t index = 0; index < rows.pluginCount(); ++index) {
        const PluginRowView row = rows.pluginRow(index);
        auto found = kept.find(row.id);
        if (found == kept.end())
            continue;
        wxLogWarning("plugin %s ID 0x%08X still keeps %llu payloads (%llu bytes) after its Close",
                     row.fileName, unsigned(row.id), ull(found->second.payloads),
                     ull(found->second.bytes));
    }
}
