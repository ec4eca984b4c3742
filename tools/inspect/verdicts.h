// verdicts.h - what the server would do with the examined libraries.
#pragma once

#include <cstdint>
#include <string>

#include "findings.h"

// Decides each library's verdict in order, with the server's own rules
// (Load's answer, the core's ID, an ID taken earlier in the pass), and the
// plugin table the accepted ones would form.
void decideVerdicts(Inspection &inspection);

// The directory's entries that the server does not take for plugins at all,
// with why (not "*.so", hidden, a directory).
void listIgnored(Inspection &inspection);

// One line saying why: "accepted", "no Load export", "crashed in Load: ...".
std::string describeVerdict(const LibraryReport &report);
// The verdict as one word for scripts: "accepted", "crashed", ...
const char *verdictName(Verdict verdict);

// A 32-bit word as "0x%08X".
std::string hexWord(uint32_t word);

// Exit statuses of the tool.
inline constexpr int EXIT_ALL_ACCEPTED = 0;
inline constexpr int EXIT_REFUSED = 1;     // a library would be skipped or refused
inline constexpr int EXIT_CRASHED = 2;     // a library crashed or hung: the server would go down or stall
inline constexpr int EXIT_BAD_USAGE = 3;   // bad command line, or the directory cannot be read
int exitStatusOf(const Inspection &inspection);
