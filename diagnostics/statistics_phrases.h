// statistics_phrases.h - how each counter of the tables reads in the
// statistics block (SIGUSR1).
//
// The block walks the counter tables like the other outputs; this is the one
// thing it adds: for every counter, the line it is on and its words. Every
// counter must have an entry (a new one does not compile until it is given
// one, or line 0 to leave it out of the block).
#pragma once

#include <array>

#include "statistics/counter_places.h"

enum class Shown {
    Number,    // the value
    OnOff,     // "on" when not 0, else "off"
    WhenKnown, // the value, or "unknown" when the block says it is not known
    Refusal,   // one of the refusals' group: "N status S" when counted, else nothing;
               // the group's first phrase is its lead-in, "none" when none is counted
};

struct StatisticsPhrase {
    int line = -1;             // 1.. in the bus's lines; 0: not in the block; -1: not given
    const char *words = "";    // "{}" is the value, "{cycle}" the sampling cycle in ms
    Shown shown = Shown::Number;
};

inline constexpr int BUS_REPORT_LINES = 6;

constexpr StatisticsPhrase busPhrase(BusCounter counter)
{
    switch (counter) {
    case BusCounter::uptimeSeconds: return {1, "uptime {} s"};
    case BusCounter::postedReleases: return {2, "posted {} releases"};
    case BusCounter::postedSourced: return {2, ", {} sourced"};
    case BusCounter::postedCompletions: return {2, ", {} completions"};
    case BusCounter::postedRequests: return {2, ", {} requests"};
    case BusCounter::refusedNoRequest: return {2, "; refused ", Shown::Refusal};
    case BusCounter::refusedNotAdmitted:
    case BusCounter::refusedAdmissionLimit:
    case BusCounter::refusedThrottled:
    case BusCounter::refusedNoMemory:
    case BusCounter::refusedOther: return {2, "", Shown::Refusal};
    case BusCounter::queued: return {0};
    case BusCounter::payloadBytesCopied: return {4, "payload bytes copied {}"};
    case BusCounter::delivered: return {3, "delivered {}"};
    case BusCounter::drained: return {0};
    case BusCounter::queueDepth: return {3, "; queue depth {}"};
    case BusCounter::peakQueueDepth: return {3, ", peak {} (sampled every {cycle} ms)"};
    case BusCounter::payloadsHeld: return {4, "; payloads held {}"};
    case BusCounter::payloadBytesHeld: return {4, " ({} bytes)"};
    case BusCounter::streamAdmissionsOpen: return {5, "stream admissions open {}"};
    case BusCounter::requestsOpen: return {5, "; requests open {}"};
    case BusCounter::repliesWaiting: return {5, ", replies waiting {}"};
    case BusCounter::throttlingEnabled: return {0};
    case BusCounter::throttlingActive: return {6, "throttling {}", Shown::OnOff};
    case BusCounter::allocatedBytes: return {6, ", allocated {} bytes", Shown::WhenKnown};
    case BusCounter::memoryThresholdBytes: return {6, ", threshold {} bytes"};
    // Log lines are the status endpoint's and the bridge's to show.
    case BusCounter::logErrors:
    case BusCounter::logWarnings:
    case BusCounter::logInfos:
    case BusCounter::logDebugs: return {0};
    case BusCounter::count: break;
    }
    return {};
}

// A plugin row's line follows "plugin NAME ID 0x...: ".
constexpr StatisticsPhrase pluginPhrase(PluginCounter counter)
{
    switch (counter) {
    case PluginCounter::writes: return {1, "Write {}"};
    case PluginCounter::ioctls: return {1, ", IOCTL {}"};
    case PluginCounter::reads: return {1, ", Read {}"};
    case PluginCounter::keptPayloads: return {1, ", keeps {}"};
    case PluginCounter::keptBytes: return {1, " ({} bytes)"};
    case PluginCounter::insideCallsMs: return {1, ", inside Write and IOCTL about {} ms"};
    case PluginCounter::longestCallMs: return {1, ", longest seen {} ms"};
    case PluginCounter::postedReleases:
    case PluginCounter::postedSourced:
    case PluginCounter::postedCompletions:
    case PluginCounter::postedRequests:
    case PluginCounter::refusedNoRequest:
    case PluginCounter::refusedNotAdmitted:
    case PluginCounter::refusedAdmissionLimit:
    case PluginCounter::refusedThrottled:
    case PluginCounter::refusedNoMemory:
    case PluginCounter::refusedOther:
    // Health and log lines are the status endpoint's and the bridge's to show.
    case PluginCounter::logErrors:
    case PluginCounter::logWarnings:
    case PluginCounter::logInfos:
    case PluginCounter::logDebugs:
    case PluginCounter::health: return {0};
    case PluginCounter::count: break;
    }
    return {};
}

// The phrases in table order, as the counter tables list the counters.
#define ZELK_BUS_PHRASE(field, ...) busPhrase(BusCounter::field),
#define ZELK_PLUGIN_PHRASE(field, ...) pluginPhrase(PluginCounter::field),
inline constexpr std::array<StatisticsPhrase, BUS_COUNTERS> BUS_PHRASES = {ZELK_BUS_COUNTERS(ZELK_BUS_PHRASE)};
inline constexpr std::array<StatisticsPhrase, PLUGIN_COUNTERS> PLUGIN_PHRASES = {
    ZELK_PLUGIN_COUNTERS(ZELK_PLUGIN_PHRASE)};
#undef ZELK_BUS_PHRASE
#undef ZELK_PLUGIN_PHRASE

template <std::size_t N> constexpr bool everyCounterPhrased(const std::array<StatisticsPhrase, N> &phrases)
{
    for (const StatisticsPhrase &phrase : phrases)
        if (phrase.line < 0)
            return false;
    return true;
}
static_assert(everyCounterPhrased(BUS_PHRASES), "a bus counter has no phrase in the statistics block");
static_assert(everyCounterPhrased(PLUGIN_PHRASES), "a plugin counter has no phrase in the statistics block");
