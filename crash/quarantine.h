// quarantine.h - plugins that crashed the server are set aside at the next start.
//
// The state lives in a small text file of its own in the working directory
// (state_records.h), replaced atomically at each change. Before each Load
// and each Open the loading thread records which plugin it enters and clears
// the record when the call returns; the crash handler adds a record for each
// run-time crash it names a plugin in. At the next start:
//
//   left inside Load or Open          quarantined
//   3 run-time crashes in 10 minutes  quarantined
//   the file changed (size, mtime)    its records are dropped: a fresh try
//
// A quarantined plugin is refused before its library is even opened. When the
// file cannot be read or written, one warning says so and the server runs
// without quarantine; lines it does not understand are dropped with a
// warning, so a damaged file never sets a plugin aside by mistake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crash/state_records.h"

namespace crash {

// The state file's name in the working directory.
inline constexpr char QUARANTINE_FILE[] = "quarantine.state";
inline constexpr int REPEATED_CRASHES = 3;
inline constexpr int64_t REPEAT_WINDOW_S = 600;

// The plugin file at path as it is now (links followed); false when it
// cannot be looked at.
bool identityOf(const std::string &path, FileIdentity &file);

// Why a plugin is quarantined: "it crashed the server in Open (SIGSEGV) at
// 2027-01-03 05:21:08 UTC", "... 3 times within 10 minutes, last in ...",
// or "the server ended inside its Load at ..." (no crash line: killed).
std::string quarantineReason(const StateRecord &record);

// What the last run left, as the next start reads it: entering records and
// repeated crashes turned into quarantine, crashes older than the window
// dropped. Pure: the rule of the table above.
std::vector<StateRecord> settleRecords(std::vector<StateRecord> records, int64_t now);

// What the next start would make of the plugin file: its quarantine record
// when a state file holding stateText keeps it out. For the inspection tool.
std::optional<StateRecord> quarantineOf(const std::string &stateText, const std::string &name,
                                        const FileIdentity &file, int64_t now);

class Quarantine {
public:
    // path "": no quarantine at all (a core a test builds).
    explicit Quarantine(std::string path);

    // At start, before any plugin: reads and settles the state, writes it back.
    void begin(int64_t now);
    // Before a plugin file is opened: its quarantine record when it is to
    // stay out (kept for refused()), null when it may load. A changed file
    // loses its records here.
    const StateRecord *verdict(const std::string &name, const FileIdentity &file);
    // Around each Load and Open.
    void entering(const std::string &name, const FileIdentity &file, int entry);
    void left();

    // The plugins refused at this start, in load order.
    const std::vector<StateRecord> &refused() const { return refusedNow; }

    // --clear-quarantine: drops the records of one file (every record when
    // name is ""). Returns the number of plugins cleared, -1 when the file
    // could not be read or written (why: in error).
    static int clear(const std::string &path, const std::string &name, std::string &error);

private:
    void persist();
    void giveUp(const std::string &why);

    const std::string path;
    std::string target; // the final file, links followed
    bool usable = false;
    std::vector<StateRecord> records;
    std::vector<StateRecord> refusedNow;
};

} // namespace crash
