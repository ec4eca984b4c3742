// statistics_report.cpp - the statistics block (SIGUSR1) and the report of
// payloads plugins still keep when they are closed.
//
// The block is a run of lines that all start with "statistics: ", logged
// together from the thread that asks for it: first the bus, then one line per
// plugin in table order.
#include <wx/log.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/plugin_rows.h"
#include "diagnostics/statistics.h"

namespace {

const char *const KIND_NAMES[MESSAGE_KINDS] = {"releases", "sourced", "completions", "requests"};

wxString refusalsText(const PostTotals &totals)
{
    wxString text;
    for (std::size_t k = 0; k <= REFUSAL_KINDS; ++k) {
        if (totals.refused[k] == 0)
            continue;
        if (!text.empty())
            text += ", ";
        if (k < REFUSAL_KINDS)
            text += wxString::Format("%llu status %d", static_cast<unsigned long long>(totals.refused[k]),
                                     int(COUNTED_REFUSALS[k]));
        else
            text += wxString::Format("%llu other", static_cast<unsigned long long>(totals.refused[k]));
    }
    return text.empty() ? wxString("none") : text;
}

unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

} // namespace

void Diagnostics::ReportStatistics(const StatisticsReading &reading)
{
    const auto uptime = std::chrono::steady_clock::now() - startedAt;
    const PostTotals posts = statistics.postTotals();
    const uint64_t depth = statistics.sampleDepth();
    const std::map<uint32_t, KeptPayloads> &kept = reading.keptByHolder;
    KeptPayloads keptTotal;
    for (const auto &[holder, entry] : kept) {
        keptTotal.payloads += entry.payloads;
        keptTotal.bytes += entry.bytes;
    }

    wxString posted;
    for (std::size_t k = 0; k < MESSAGE_KINDS; ++k)
        posted += wxString::Format("%s%llu %s", k == 0 ? "" : ", ", ull(posts.posted[k]), KIND_NAMES[k]);

    wxLogMessage("statistics: uptime %lld s",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count()));
    wxLogMessage("statistics: posted %s; refused %s", posted, refusalsText(posts));
    wxLogMessage("statistics: delivered %llu; queue depth %llu, peak %llu (sampled every %lld ms)",
                 ull(statistics.deliveredCount()), ull(depth), ull(statistics.peakDepthSampled()),
                 static_cast<long long>(settings.cycle.count()));
    wxLogMessage("statistics: payload bytes copied %llu; payloads held %llu (%llu bytes)",
                 ull(posts.bytesCopied), ull(keptTotal.payloads), ull(keptTotal.bytes));
    wxLogMessage("statistics: stream admissions open %llu; requests open %llu, replies waiting %d",
                 ull(reading.admissionsOpen), ull(reading.requestsOpen), reading.repliesWaiting);
    wxLogMessage("statistics: throttling %s, allocated %s bytes, threshold %llu bytes",
                 reading.throttling ? "on" : "off",
                 reading.allocatedKnown ? wxString::Format("%llu", ull(reading.allocated)) : wxString("unknown"),
                 ull(reading.memoryThreshold));

    // The table is fixed while the core runs; the report runs between Start
    // and Stop on the thread that calls both.
    for (std::size_t index = 0; index < rows.pluginCount(); ++index) {
        const PluginRowView row = rows.pluginRow(index);
        const PluginStatistics &calls = *row.statistics;
        auto keptHere = kept.find(row.id);
        const KeptPayloads keeps = keptHere == kept.end() ? KeptPayloads{} : keptHere->second;
        wxLogMessage("statistics: plugin %s ID 0x%08X: Write %llu, IOCTL %llu, Read %llu, keeps %llu "
                     "(%llu bytes), inside Write and IOCTL about %llu ms, longest seen %llu ms",
                     row.fileName, unsigned(row.id), ull(calls.writes.load()),
                     ull(calls.ioctls.load()), ull(calls.reads.load()), ull(keeps.payloads),
                     ull(keeps.bytes), ull(calls.sampledMs.load()), ull(calls.longestSeenMs.load()));
    }
}

void Diagnostics::ReportKeptPayloads(const std::map<uint32_t, KeptPayloads> &kept)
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
