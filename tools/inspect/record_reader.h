// record_reader.h - the parent's reading of a child's report lines, in bounded memory.
#pragma once

#include <cstddef>
#include <string>

#include "findings.h"

// What is kept of one library's log; further lines are only counted
// (LibraryReport::logCut), so a plugin that logs without end cannot grow the
// tool without end.
inline constexpr std::size_t LOG_LINES_KEPT = 1000;
inline constexpr std::size_t LOG_BYTES_KEPT = 256 * 1024;

// No record of the child is longer (a log line is cut at 1023 bytes); a
// longer line is no record and is counted as stray without being kept.
inline constexpr std::size_t RECORD_BYTES_MAX = 4096;

// Splits what the child writes into lines and fills the report from each
// record (probe.h); a line without the token is stray. Holds at most one
// unfinished line of RECORD_BYTES_MAX.
class RecordReader {
public:
    // Only lines that start with token and a space are records (probe.h).
    RecordReader(LibraryReport &report, std::string token) : report(report), token(std::move(token)) {}

    // Bytes as they came from the channel, in order.
    void take(const char *data, std::size_t size);

private:
    void takeLine(const std::string &line);
    void takeLog(LogLine log);
    void countStray(std::size_t bytes, bool lineEnded);

    LibraryReport &report;
    const std::string token;
    std::string partial;         // a line whose newline has not come yet
    bool overlong = false;       // the current line is already longer than any record
    std::size_t keptLogBytes = 0;
};
