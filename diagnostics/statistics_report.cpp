// statistics_report.cpp - the statistics block (SIGUSR1) and the report of
// payloads plugins still keep when they are closed.
//
// The block is a run of lines that all start with "statistics: ", logged
// together from the thread that asks for it: first the bus, then one line per
// plugin in table order. Like every other output of the statistics, it walks
// the counter tables (include/zelkserver/plugin_statistics.h) over the filled
// blocks; what it adds is how each counter reads here (statistics_phrases.h).
#include <wx/log.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/plugin_rows.h"
#include "diagnostics/statistics_phrases.h"
#include <zelkserver/plugin_statistics.h>

namespace {

unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// A number of the block, as it is written in the lines.
wxString numberText(uint64_t value)
{
    return wxString::Format("%llu", ull(value));
}

// The value as its phrase shows it.
wxString shownValue(const StatisticsPhrase &phrase, uint64_t value, bool allocatedKnown)
{
    switch (phrase.shown) {
    case Shown::OnOff:
        return value != 0 ? "on" : "off";
    case Shown::WhenKnown:
        return allocatedKnown ? numberText(value) : wxString("unknown");
    default:
        return numberText(value);
    }
}

// The phrase with its value and the sampling cycle put in.
wxString phraseText(const StatisticsPhrase &phrase, const wxString &value, long long cycleMs)
{
    wxString text(phrase.words);
    text.Replace("{cycle}", wxString::Format("%lld", cycleMs));
    text.Replace("{}", value);
    return text;
}

// One line of a block: the phrases of the counters on it, in table order.
// The refusals' phrases form one group: only those counted, else "none".
wxString lineOf(int line, const void *block, const ZelkCounterInfo *counters, const StatisticsPhrase *phrases,
                uint32_t count, bool allocatedKnown, long long cycleMs)
{
    wxString text;
    wxString refusals;
    bool refusalsOnLine = false;
    for (uint32_t k = 0; k < count; ++k) {
        const StatisticsPhrase &phrase = phrases[k];
        if (phrase.line != line)
            continue;
        const uint64_t value = zelk_counter_value(block, &counters[k]);
        if (phrase.shown != Shown::Refusal) {
            text += phraseText(phrase, shownValue(phrase, value, allocatedKnown), cycleMs);
            continue;
        }
        if (!refusalsOnLine)
            text += phrase.words; // the group's lead-in
        refusalsOnLine = true;
        if (value == 0)
            continue;
        const wxString status(counters[k].labelValue);
        refusals += (refusals.empty() ? "" : ", ") + numberText(value) +
                    (status == "other" ? wxString(" other") : " status " + status);
    }
    if (refusalsOnLine)
        text += refusals.empty() ? wxString("none") : refusals;
    return text;
}

} // namespace

void Diagnostics::reportStatistics(const LockedCounts &now)
{
    // Counted under the bus's locks, as of now; the thread that calls Start
    // and Stop asks for it between them.
    ZelkStatistics bus;
    fillStatistics(bus, &now);
    const long long cycleMs = static_cast<long long>(settings.cycle.count());

    uint32_t busCount = 0;
    const ZelkCounterInfo *busCounters = zelk_bus_counters(&busCount);
    for (int line = 1; line <= BUS_REPORT_LINES; ++line)
        wxLogMessage("statistics: %s",
                     lineOf(line, &bus, busCounters, BUS_PHRASES.data(), busCount, bus.allocatedKnown != 0, cycleMs));

    // One line per plugin row, in table order (the unattributed row has none).
    uint32_t rowCount = 0;
    const ZelkCounterInfo *rowCounters = zelk_plugin_counters(&rowCount);
    for (uint32_t index = 0; index < bus.pluginCount; ++index) {
        ZelkPluginStatistics row;
        if (!fillPluginStatistics(index, row, &now))
            break;
        wxLogMessage("statistics: plugin %s ID 0x%08X: %s", wxString(row.fileName, wxConvFile), unsigned(row.id),
                     lineOf(1, &row, rowCounters, PLUGIN_PHRASES.data(), rowCount, true, cycleMs));
    }
    for (const QuarantinedView &plugin : rows.quarantinedPlugins())
        wxLogMessage("statistics: plugin %s quarantined, not loaded: %s", plugin.fileName, plugin.reason);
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
