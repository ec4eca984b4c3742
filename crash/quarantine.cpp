// quarantine.cpp - reading, settling and writing the quarantine state.
#include "crash/quarantine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>

#include "crash/crash_handler.h"
#include "supervision/settings_file.h"

namespace crash {

namespace {

// FromUTF8 gives an empty string for bytes that are not valid UTF-8, so a non-empty input with an
// empty result is read again as Latin-1, where any byte has a character: a lone 0xE9 is logged as
// é rather than vanishing.
wxString shown(const std::string &bytes)
{
    const wxString text = wxString::FromUTF8(bytes.c_str());
    return text.empty() && !bytes.empty() ? wxString(bytes.c_str(), wxConvISO8859_1) : text;
}

} // namespace

Quarantine::Quarantine(std::string path) : path(std::move(path)) {}

// Turns quarantine off until the next begin. Once usable is false, persist, entering and left
// return at once, and a second failure logs no second warning. The crash state file is set to an
// empty path in the same step.
void Quarantine::giveUp(const std::string &why)
{
    if (usable)
        wxLogWarning("quarantine state file %s %s: plugins that crash the server are not set aside",
                     shown(path), shown(why));
    usable = false;
    setCrashStateFile(std::string());
}

// Starts from empty lists, so it can be called again. On each failure path giveUp ends the work
// before any record is taken over, and the server starts with nothing quarantined.
void Quarantine::begin(int64_t now)
{
    records.clear();
    refusedNow.clear();
    usable = !path.empty();
    if (!usable)
        return;
    target = finalLinkTarget(path);
    if (target.empty())
        return giveUp("is a link that leads nowhere");
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) {
        // A file that does not exist is the normal first start: records stays empty and persist
        // below creates the file. Any other stat error ends in giveUp.
        if (errno != ENOENT)
            return giveUp(std::string("cannot be read (") + std::strerror(errno) + ")");
    } else if (!S_ISREG(status.st_mode)) {
        return giveUp("is not a regular file");
    } else {
        // Opened only to learn whether reading is permitted, while errno still tells the reason
        // for the warning. O_NONBLOCK keeps the open from hanging if the path has become a FIFO
        // since the stat.
        const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return giveUp(std::string("cannot be read (") + std::strerror(errno) + ")");
        ::close(fd);
        std::string text;
        if (!readSettingsBytes(target, text))
            return giveUp("cannot be read (not a regular file of at most 1 MiB)");
        ParsedState parsed = parseState(text);
        if (!parsed.badLines.empty())
            wxLogWarning("quarantine state file %s: %zu line(s) not understood, first line %zu; they are dropped",
                         shown(path), parsed.badLines.size(), parsed.badLines.front());
        records = settleRecords(std::move(parsed.records), now);
    }
    // Must come before persist: if the write fails, giveUp sets this path back to empty, and the
    // other order would name the file again after quarantine was turned off.
    setCrashStateFile(target);
    // Writes the settled outcome back at once, so an entering record of the last run is on disk as
    // a quarantine before any plugin is entered, and lines not understood are gone from the file.
    persist();
}

// First drops what was recorded for another build of the same file name, then looks for a
// quarantine among the rest. The pointer returned goes into refusedNow, so it holds only until a
// later call adds another refusal or begin clears the list.
const StateRecord *Quarantine::verdict(const std::string &name, const FileIdentity &file)
{
    // Same name, but another size or modification time. A record with size 1000 no longer counts
    // once the file has 1004 bytes.
    const auto changed = [&](const StateRecord &record) { return record.name == name && !(record.file == file); };
    // Asked before the erase below, which removes the very records it looks at.
    const bool wasQuarantined = std::any_of(records.begin(), records.end(), [&](const StateRecord &record) {
        return changed(record) && record.kind == RecordKind::Quarantined;
    });
    if (std::any_of(records.begin(), records.end(), changed)) {
        std::erase_if(records, changed);
        if (wasQuarantined)
            wxLogMessage("plugin %s has changed since it was quarantined: trying it again", shown(name));
        persist();
    }
    for (const StateRecord &record : records)
        if (record.kind == RecordKind::Quarantined && record.name == name) {
            refusedNow.push_back(record);
            return &refusedNow.back();
        }
    return nullptr;
}

// The record reaches the disk before the caller goes into the plugin, so even a kill that no
// handler sees leaves it behind. It keeps the default signal "-" until settleRecords finds a
// matching crash.
void Quarantine::entering(const std::string &name, const FileIdentity &file, int entry)
{
    if (!usable)
        return;
    StateRecord record;
    record.kind = RecordKind::Entering;
    record.time = int64_t(std::time(nullptr));
    record.entry = entryWord(entry);
    record.file = file;
    record.name = name;
    records.push_back(record);
    persist();
}

void Quarantine::left()
{
    if (!usable)
        return;
    // Removes every entering record whatever its name, so calls to entering must not be nested:
    // the inner left would also erase the outer plugin's record.
    std::erase_if(records, [](const StateRecord &record) { return record.kind == RecordKind::Entering; });
    persist();
}

void Quarantine::persist()
{
    if (!usable)
        return;
    const std::string text = stateText(records);
    // The handler's copy first: a crash during the write still has it.
    publishCrashState(text);
    if (!replaceFileAtomically(target, text))
        giveUp(std::string("cannot be written (") + std::strerror(errno) + ")");
}

// Works on the file alone, without settling it. Records of all kinds go for a matching name, so
// old crashes no longer count towards a new quarantine, but only quarantined ones are counted: one
// quarantined and two crash records for a name are all erased and the result is 1.
int Quarantine::clear(const std::string &path, const std::string &name, std::string &error)
{
    const std::string file = finalLinkTarget(path);
    std::string text;
    struct stat status {};
    if (file.empty() || ::stat(file.c_str(), &status) != 0)
        return 0; // no state: nothing is quarantined
    if (!readSettingsBytes(file, text)) {
        error = "cannot be read";
        return -1;
    }
    std::vector<StateRecord> records = parseState(text).records;
    std::vector<std::string> cleared;
    std::erase_if(records, [&](const StateRecord &record) {
        if (!name.empty() && record.name != name)
            return false;
        if (record.kind == RecordKind::Quarantined)
            cleared.push_back(record.name);
        return true;
    });
    // The file is rewritten even when no record matched. Lines that parseState did not understand
    // are not carried over.
    if (!replaceFileAtomically(file, stateText(records))) {
        error = std::string("cannot be written (") + std::strerror(errno) + ")";
        return -1;
    }
    return int(cleared.size());
}

} // namespace crash
