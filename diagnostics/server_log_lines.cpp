// server_log_lines.cpp - the lines the server itself writes, by level.
#include "diagnostics/server_log_lines.h"

#include <atomic>

namespace {

// The places of the levels, most urgent first.
constexpr BusCounter LEVEL_PLACES[] = {BusCounter::logErrors, BusCounter::logWarnings, BusCounter::logInfos,
                                       BusCounter::logDebugs};
enum LevelIndex { ERROR_LINES, WARNING_LINES, INFO_LINES, DEBUG_LINES, LEVELS };

// Several threads may log at once: counted with fetch_add (a log line is
// no hot path).
std::atomic<uint64_t> lines[LEVELS];

LevelIndex indexFor(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error:
        return ERROR_LINES;
    case wxLOG_Warning:
        return WARNING_LINES;
    case wxLOG_Debug:
    case wxLOG_Trace:
        return DEBUG_LINES;
    default:
        return INFO_LINES;
    }
}

} // namespace

namespace server_log_lines {

void countRecord(wxLogLevel level, const wxLogRecordInfo &info)
{
    wxUIntPtr plugin = 0;
    if (info.GetNumValue(PLUGIN_LINE_KEY, &plugin))
        return;
    lines[indexFor(level)].fetch_add(1, std::memory_order_relaxed);
}

void countForwardedLine()
{
    lines[INFO_LINES].fetch_add(1, std::memory_order_relaxed);
}

void fillInto(BusCounts &counts)
{
    for (int level = 0; level < LEVELS; ++level)
        counts[LEVEL_PLACES[level]] = lines[level].load(std::memory_order_relaxed);
}

} // namespace server_log_lines
