// state_records.cpp - writing and reading the quarantine state's lines.
#include "crash/state_records.h"

#include <charconv>
#include <sstream>

#include <zelkserver/plugin_api.h>

namespace crash {

namespace {

// The one table for both directions: appendRecord writes these words and kindOf compares against
// them, so a changed word changes reading and writing together. It returns literals and allocates
// nothing, as appendRecord needs inside a signal handler.
const char *kindWord(RecordKind kind)
{
    switch (kind) {
    case RecordKind::Entering:
        return "entering";
    case RecordKind::Crash:
        return "crash";
    case RecordKind::Quarantined:
        return "quarantined";
    }
    return "crash";
}

bool kindOf(const std::string &word, RecordKind &kind)
{
    for (RecordKind candidate : {RecordKind::Entering, RecordKind::Crash, RecordKind::Quarantined})
        if (word == kindWord(candidate)) {
            kind = candidate;
            return true;
        }
    return false;
}

// The whole word must be a number that fits the type: "12x" stops before the end, a leading '+' is
// refused, a value too large reports an error, and "-5" fails for the unsigned size.
template <class Number> bool numberOf(const std::string &word, Number &value)
{
    const char *end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    return error == std::errc() && stop == end && !word.empty();
}

// A word of letters, digits and '_' (signal and entry names), or "-".
bool plainWord(const std::string &word)
{
    // The length is bounded because the word is later written back unescaped.
    if (word.empty() || word.size() > 32)
        return false;
    if (word == "-")
        return true;
    for (char c : word)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Fills the record field by field while checking, so after false it may be half filled and must be
// thrown away.
bool parseLine(const std::string &line, StateRecord &record)
{
    std::istringstream words(line);
    std::string kind, time, count, size, mtime, name, extra;
    // Exactly eight words: a missing field fails the first read, a ninth word the second. Names
    // with spaces still count as one word because they are stored escaped.
    if (!(words >> kind >> time >> record.signal >> record.entry >> count >> size >> mtime >> name) ||
        (words >> extra))
        return false;
    // The limit on the name is for its escaped form, where one byte takes up to three characters:
    // a 255-byte name needs at most 765, below the 768 refused here.
    if (!kindOf(kind, record.kind) || !numberOf(time, record.time) || !plainWord(record.signal) ||
        !plainWord(record.entry) || !numberOf(count, record.count) || record.count < 1 ||
        !numberOf(size, record.file.size) || !numberOf(mtime, record.file.mtimeNs) ||
        name.size() >= 3 * MAX_PLUGIN_NAME)
        return false;
    if (!unescapeName(name.data()))
        return false;
    // Unescaping shortens the text in place but not the string's size: "a%20b" becomes "a b" and
    // leftover characters behind the new terminator, which c_str() cuts off.
    record.name = name.c_str(); // up to the end unescaping left
    // Checked after unescaping, so a slash written as %2F is refused too: the name must be a bare
    // file name.
    return !record.name.empty() && record.name.find('/') == std::string::npos;
}

} // namespace

// Numbers outside the table, such as -1, give "-", which plainWord accepts when the line is read
// back.
const char *entryWord(int entry)
{
    static const char *const NAMES[ENTRY_POINT_COUNT] = ENTRY_POINT_NAME_LIST;
    return entry >= 0 && entry < ENTRY_POINT_COUNT ? NAMES[entry] : "-";
}

// The field order must match parseLine. Only the name is escaped, so signal and entry must already
// be single words. A result looks like "crash 1000 SIGSEGV Open 1 2048 5 my%20plugin.so".
void appendRecord(TextBuffer &line, RecordKind kind, int64_t time, const char *signal, const char *entry,
                  int count, const FileIdentity &file, const char *name)
{
    line.text(kindWord(kind)).text(" ").decimal(time).text(" ").text(signal).text(" ").text(entry);
    line.text(" ").decimal(count).text(" ").decimal(int64_t(file.size)).text(" ").decimal(file.mtimeNs);
    line.text(" ").escaped(name).text("\n");
}

std::string stateText(const std::vector<StateRecord> &records)
{
    std::string text = STATE_HEADER;
    for (const StateRecord &record : records) {
        char storage[4 * MAX_PLUGIN_NAME + 256];
        TextBuffer line(storage, sizeof storage);
        appendRecord(line, record.kind, record.time, record.signal.c_str(), record.entry.c_str(), record.count,
                     record.file, record.name.c_str());
        text.append(line.c_str(), line.size());
    }
    return text;
}

ParsedState parseState(const std::string &text)
{
    ParsedState parsed;
    std::istringstream lines(text);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        StateRecord record;
        if (parseLine(line, record))
            parsed.records.push_back(std::move(record));
        else
            parsed.badLines.push_back(number);
    }
    return parsed;
}

} // namespace crash
