// server_log_lines.h - the lines the server itself writes to its log, counted
// by level (the bus table's log_lines counters).
//
// The log targets count each record as they write it, so counting costs the
// bus nothing: no post or delivery passes here. A plugin's zelkserver_log
// line carries PLUGIN_LINE_KEY in its record and counts in the plugin's row
// (diagnostics/plugin_log_lines.cpp), not here.
#pragma once

#include <cstdint>

#include <wx/log.h>

#include "statistics/counter_places.h"

namespace server_log_lines {

// The record key that marks a plugin's line.
inline constexpr const char PLUGIN_LINE_KEY[] = "zelkserver.plugin_line";

// Any thread, from a log target: counts the record unless it is a plugin's.
void countRecord(wxLogLevel level, const wxLogRecordInfo &info);
// Any thread: counts one info line the server forwards (standard error's).
void countForwardedLine();
// Sets the counts so far in their places of the bus table.
void fillInto(BusCounts &counts);

} // namespace server_log_lines
