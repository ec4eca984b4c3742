// media_conf.h - the reader of the media plugins' configuration files:
// "key value" lines, optionally in "[name]" sections.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct ConfEntry {
    std::string key;
    std::string value;
    int line = 0;
};

// Entries before the first section header belong to the section with the
// empty name.
struct ConfSection {
    std::string name;
    int line = 0;
    std::vector<ConfEntry> entries;
};

struct ConfFile {
    std::vector<ConfSection> sections;
    std::string error; // "file:line: why" when reading failed; sections empty then
    bool missing = false;
};

// Reads path: '#' starts a comment line, blank lines are skipped, "[name]"
// opens a section (a name of letters, digits, '_' and '-', at most 40
// bytes, given once), every other line is "key value" (the value runs to
// the end of the line, blanks at both ends removed). A missing file gives
// no sections and missing set. Refused, naming the file and the line: a
// header that is not a good name, a name given twice, a line without a
// value, a control byte, a line over 4096 bytes; and a file that is not a
// regular file of at most 256 KiB.
ConfFile readConfFile(const std::string &path);

// Whether text is a good section name (as above).
bool goodSectionName(const std::string &text);

// Parses a whole number in [low, high]; nullopt otherwise.
std::optional<long long> confNumber(const std::string &text, long long low, long long high);

// "file:line: " in front of why.
std::string confError(const std::string &path, int line, const std::string &why);
