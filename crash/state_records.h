// state_records.h - the quarantine state file's records.
//
// A plain text file, one record a line, '#' lines are comments:
//
//   KIND TIME SIGNAL ENTRY COUNT SIZE MTIME-NS FILE
//
//   KIND     entering     the server is inside this plugin's Load or Open
//            crash        the crash handler named this plugin (run time)
//            quarantined  not loaded until the file changes or is cleared
//   TIME     seconds since 1970 (UTC)
//   SIGNAL   SIGSEGV ... or "-" when not known
//   ENTRY    Load, Open, Write ... or "-" when not known
//   COUNT    crashes behind the record (1, or 3 for repeated crashes)
//   SIZE, MTIME-NS  the plugin file as it was (a changed file is retried)
//   FILE     the plugin's file name, bytes below '!', '%' and 127 and
//            above as %XX
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crash/plugin_code.h"
#include "crash/text_buffer.h"

namespace crash {

enum class RecordKind { Entering, Crash, Quarantined };

struct StateRecord {
    RecordKind kind = RecordKind::Crash;
    int64_t time = 0;
    std::string signal = "-";
    std::string entry = "-";
    int count = 1;
    FileIdentity file;
    std::string name;
    bool operator==(const StateRecord &) const = default;
};

// The first line of every state file written.
inline constexpr char STATE_HEADER[] =
    "# zelkserver quarantine state: kind time signal entry count size mtime-ns file\n";

// The name of an entry point as the records and the crash line give it
// ("Load" ... "IOCTL"), "-" for none. Async-signal-safe.
const char *entryWord(int entry);

// Appends one record line (with its line feed). Async-signal-safe.
void appendRecord(TextBuffer &line, RecordKind kind, int64_t time, const char *signal, const char *entry,
                  int count, const FileIdentity &file, const char *name);

// The whole file: the header, then one line per record.
std::string stateText(const std::vector<StateRecord> &records);

struct ParsedState {
    std::vector<StateRecord> records;
    std::vector<std::size_t> badLines; // 1-based numbers of lines not understood
};

// Reads a state file's text; lines not understood are left out and named.
ParsedState parseState(const std::string &text);

} // namespace crash
