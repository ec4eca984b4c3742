// quarantine_rules.cpp - which records keep a plugin out, and how that is said.
#include "crash/quarantine.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <sys/stat.h>

namespace crash {

namespace {

// Falls back to the bare number of seconds when the time has no calendar form, as with a damaged
// record whose year does not fit an int. 0 gives "1970-01-01 00:00:00 UTC".
std::string utcTime(int64_t seconds)
{
    const time_t when = time_t(seconds);
    struct tm parts {};
    char text[40];
    if (gmtime_r(&when, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

// Name and identity must both agree, so a rebuilt plugin under the old name does not inherit the
// old build's records.
bool sameFile(const StateRecord &record, const std::string &name, const FileIdentity &file)
{
    return record.name == name && record.file == file;
}

// Repeated run-time crashes of each file: REPEATED_CRASHES within the
// window become one quarantine record (the last crash's entry and signal).
void settleCrashes(std::vector<StateRecord> &records, int64_t now)
{
    // Size and modification time are part of the key, so crashes of two builds of one plugin are
    // never added together.
    std::map<std::pair<std::string, std::pair<uint64_t, int64_t>>, std::vector<StateRecord>> crashes;
    std::vector<StateRecord> settled;
    for (StateRecord &record : records) {
        if (record.kind == RecordKind::Crash)
            crashes[{record.name, {record.file.size, record.file.mtimeNs}}].push_back(record);
        else
            settled.push_back(record);
    }
    for (auto &[key, list] : crashes) {
        // The window test below needs ascending times; records with equal times keep their order
        // from the file.
        std::stable_sort(list.begin(), list.end(),
                         [](const StateRecord &a, const StateRecord &b) { return a.time < b.time; });
        const StateRecord *last = nullptr;
        // Slides a window of three crashes over the list and keeps the end of the latest one that
        // fits. Times 0, 500, 700, 1050: 700 - 0 is too long, 1050 - 500 = 550 fits, so last is
        // the crash at 1050. The sum on the left of the comparison avoids an unsigned underflow
        // for lists shorter than three.
        for (std::size_t i = 0; i + REPEATED_CRASHES <= list.size(); ++i)
            if (list[i + REPEATED_CRASHES - 1].time - list[i].time <= REPEAT_WINDOW_S)
                last = &list[i + REPEATED_CRASHES - 1];
        if (last != nullptr) {
            StateRecord quarantined = *last;
            quarantined.kind = RecordKind::Quarantined;
            quarantined.count = REPEATED_CRASHES;
            settled.push_back(quarantined);
            // The single crashes are dropped here, since the one quarantine record now stands for
            // them.
            continue;
        }
        // Too few crashes close together: only those still able to form a window with a coming
        // crash stay. With now = 1000 a crash at 400 is kept and one at 399 dropped. This comes
        // after the window test, so three close crashes from days ago still quarantine.
        for (const StateRecord &record : list)
            if (record.time >= now - REPEAT_WINDOW_S)
                settled.push_back(record);
    }
    records = std::move(settled);
}

} // namespace

// Uses stat, so a link is judged by the file it leads to. The time is one number of nanoseconds: 1
// s and 5 ns give 1000000005. On failure the caller's identity is left untouched.
bool identityOf(const std::string &path, FileIdentity &file)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    file.size = uint64_t(status.st_size);
    file.mtimeNs = int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return true;
}

std::string quarantineReason(const StateRecord &record)
{
    std::string where = record.entry != "-" ? " in " + record.entry : std::string();
    if (record.signal != "-")
        where += " (" + record.signal + ")";
    // Tested before the missing signal, so repeated crashes without a known signal are still
    // called crashes. With neither entry nor signal known it reads "it crashed the server 3 times
    // within 10 minutes, last at ...".
    if (record.count > 1)
        return "it crashed the server " + std::to_string(record.count) + " times within " +
               std::to_string(REPEAT_WINDOW_S / 60) + " minutes, last" + (where.empty() ? "" : where) + " at " +
               utcTime(record.time);
    // Left inside its Load or Open without a crash line: killed there (a
    // stop that timed out, the kernel's out-of-memory killer).
    if (record.signal == "-")
        return "the server ended inside its " + record.entry + " at " + utcTime(record.time);
    return "it crashed the server" + where + " at " + utcTime(record.time);
}

// Works in three steps whose order matters: entering records become quarantines, the other records
// are then checked against those, and only the crashes left over are counted by settleCrashes.
std::vector<StateRecord> settleRecords(std::vector<StateRecord> records, int64_t now)
{
    // A plugin the last run was inside of when it died: quarantined, with
    // the signal the handler recorded for it.
    std::vector<StateRecord> settled;
    for (const StateRecord &record : records) {
        if (record.kind != RecordKind::Entering)
            continue;
        StateRecord quarantined = record;
        quarantined.kind = RecordKind::Quarantined;
        quarantined.count = 1;
        // The crash of this same call is one of the same file at or after the entering time; the
        // last such record in the file wins. Entering at 100 and a SIGSEGV crash at 103 become one
        // quarantine at 103 with SIGSEGV, while a crash at 90 stays a run-time crash.
        for (const StateRecord &crash : records)
            if (crash.kind == RecordKind::Crash && sameFile(crash, record.name, record.file) &&
                crash.time >= record.time) {
                quarantined.signal = crash.signal;
                quarantined.time = crash.time;
            }
        settled.push_back(quarantined);
    }
    for (const StateRecord &record : records) {
        if (record.kind == RecordKind::Entering)
            continue;
        // The crash already merged into a quarantine above is recognised by the time copied from
        // it. Left in, it would also count towards the repeated crashes.
        const bool consumed = record.kind == RecordKind::Crash &&
                              std::any_of(settled.begin(), settled.end(), [&](const StateRecord &q) {
                                  return q.kind == RecordKind::Quarantined && q.count == 1 &&
                                         sameFile(q, record.name, record.file) && q.time == record.time;
                              });
        // An older quarantine gives way to a newer one for the same name, and of several old ones
        // the first in the file stays.
        const bool duplicate = record.kind == RecordKind::Quarantined &&
                               std::any_of(settled.begin(), settled.end(), [&](const StateRecord &q) {
                                   return q.kind == RecordKind::Quarantined && q.name == record.name;
                               });
        if (!consumed && !duplicate)
            settled.push_back(record);
    }
    settleCrashes(settled, now);
    return settled;
}

// Runs the same settling as begin but writes nothing. A record for another build does not match,
// just as verdict would drop it.
std::optional<StateRecord> quarantineOf(const std::string &stateText, const std::string &name,
                                        const FileIdentity &file, int64_t now)
{
    const std::string &text = stateText;
    for (const StateRecord &record : settleRecords(parseState(text).records, now))
        if (record.kind == RecordKind::Quarantined && sameFile(record, name, file))
            return record;
    return std::nullopt;
}

} // namespace crash
