// verdicts.cpp - the server's rules applied to the examined libraries.
#include "verdicts.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include <dirent.h>
#include <sys/stat.h>

#include "crash/quarantine.h"
#include "file_names.h"
#include "plugin_rules/load_rules.h"
#include "probe.h"
#include "text/control_bytes.h"

// Turns raw examination reports into verdicts, into the text and words that describe them, and
// into the tool's exit status. decideVerdicts must run first, since it fills in verdict and
// heldBy, which describeVerdict and exitStatusOf then read without recomputing. listIgnored needs
// only the directory and the reports' file names, so it does not depend on the verdicts. The small
// helpers format IDs, signals and stages for the one-line descriptions.
std::string hexWord(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(word));
    return text;
}

namespace {

std::string signalText(int signal)
{
    // glibc gives the name without its SIG prefix, and null for a number it does not know; signal
    // 11 becomes "signal 11 (SIGSEGV)".
    const char *abbreviation = sigabbrev_np(signal);
    std::string text = "signal " + std::to_string(signal);
    if (abbreviation != nullptr)
        text += std::string(" (SIG") + abbreviation + ")";
    return text;
}

// Where the child was: "in Load", or "while the library was opened".
std::string stageText(const LibraryReport &report)
{
    if (report.stage == STAGE_OPEN)
        return "while the dynamic loader opened the library (its constructors)";
    if (report.stage.empty())
        return "before the library was opened";
    return "in " + report.stage;
}

// The verdict of a child that did not finish its examination.
bool endedEarly(const LibraryReport &report)
{
    // An unfinished report counts even with no signal, which covers a child that exited by itself
    // partway through.
    return report.hung || report.signal != 0 || !report.finished;
}

} // namespace

namespace {

// The quarantine state in a working directory, as the server would read it
// at its next start ("" when there is none or it cannot be read).
std::string quarantineState(const std::string &workingDirectory)
{
    constexpr std::streamsize MAX_STATE_BYTES = 1 << 20;
    std::ifstream file(workingDirectory + "/" + crash::QUARANTINE_FILE, std::ios::binary);
    std::string text(std::size_t(MAX_STATE_BYTES), '\0');
    file.read(text.data(), MAX_STATE_BYTES);
    text.resize(std::size_t(file.gcount()));
    return file.eof() ? text : std::string();
}

} // namespace

void decideVerdicts(Inspection &inspection)
{
    AcceptedIds ids;
    inspection.tableOrder.clear();
    const int64_t now = int64_t(std::time(nullptr));
    for (std::size_t index = 0; index < inspection.libraries.size(); ++index) {
        LibraryReport &report = inspection.libraries[index];
        // The server's quarantine, as its state in the working directory
        // says: such a library is not even opened, and takes no ID.
        crash::FileIdentity file;
        report.quarantine.reset();
        if (crash::identityOf(report.path, file))
            report.quarantine = crash::quarantineOf(quarantineState(report.workingDirectory), report.file, file, now);
        if (report.quarantine) {
            report.verdict = Verdict::Quarantined;
            continue;
        }
        report.verdict = Verdict::Accepted;
        if (report.load) {
            const uint32_t id = report.load->info.id;
            switch (loadVerdict(report.load->result, report.load->info, ids)) {
            case LoadVerdict::Failed:
                report.verdict = Verdict::LoadFailed;
                break;
            case LoadVerdict::CoreId:
                report.verdict = Verdict::CoreId;
                break;
            case LoadVerdict::IdTaken:
                report.verdict = Verdict::IdTaken;
                report.heldBy = std::string(ids.holder(id).utf8_str());
                break;
            case LoadVerdict::Accepted:
                // The server would have taken the plugin up to here, so its
                // ID counts for those after it, even when a later stage failed.
                ids.accept(id, wxString::FromUTF8(report.file));
                if (placedFirst(id))
                    inspection.tableOrder.insert(inspection.tableOrder.begin(), index);
                else
                    inspection.tableOrder.push_back(index);
                break;
            }
        } else if (report.opened) {
            report.verdict = Verdict::NoLoad;
        } else {
            report.verdict = Verdict::NotALibrary;
        }
        if (endedEarly(report))
            report.verdict = report.hung ? Verdict::Hung : Verdict::Crashed;
    }
}

void listIgnored(Inspection &inspection)
{
    std::set<std::string> plugins;
    for (const auto &report : inspection.libraries)
        plugins.insert(report.file);
    // The directory's bytes, each name shown as the plugins' are.
    DIR *listing = ::opendir(inspection.directory.c_str());
    if (listing == nullptr)
        return;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const std::string file = escapedFileName(name);
        if (name == "." || name == ".." || plugins.count(file) != 0)
            continue;
        // The server's own reason; an entry it would take but the tool did
        // not examine (it appeared meanwhile) is left out.
        if (const char *reason = skipReason(inspection.directory, name))
            inspection.ignored.push_back({file, reason});
    }
    ::closedir(listing);
    std::sort(inspection.ignored.begin(), inspection.ignored.end(),
              [](const IgnoredEntry &a, const IgnoredEntry &b) { return a.file < b.file; });
}

const char *verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::NotALibrary: return "not-a-library";
    case Verdict::NoLoad: return "no-load-export";
    case Verdict::LoadFailed: return "load-failed";
    case Verdict::CoreId: return "core-id";
    case Verdict::IdTaken: return "id-taken";
    case Verdict::Accepted: return "accepted";
    case Verdict::Crashed: return "crashed";
    case Verdict::Hung: return "hung";
    case Verdict::Quarantined: return "quarantined";
    }
    return "unknown";
}

std::string describeVerdict(const LibraryReport &report)
{
    switch (report.verdict) {
    case Verdict::NotALibrary:
        return "skipped: not a loadable library: " + report.openError;
    case Verdict::NoLoad:
        return "skipped: no Load export";
    case Verdict::LoadFailed:
        return "refused: Load returned " + std::to_string(report.load->result) + " error " +
               std::to_string(report.load->info.error);
    case Verdict::CoreId:
        return "refused: ID " + hexWord(report.load->info.id) + " is the core's own";
    case Verdict::IdTaken:
        return "refused: ID " + hexWord(report.load->info.id) + " already loaded from " + report.heldBy;
    case Verdict::Accepted:
        return "accepted";
    case Verdict::Crashed:
        if (report.signal != 0)
            return "crashed " + stageText(report) + ": " + signalText(report.signal);
        return "exited " + stageText(report) + " with status " + std::to_string(report.exitStatus);
    case Verdict::Hung:
        return "hung " + stageText(report) + ": killed after the time limit";
    case Verdict::Quarantined:
        return "quarantined: " + crash::quarantineReason(*report.quarantine) +
               "; not loaded until the file changes or zelkserver --clear-quarantine " + report.file;
    }
    return "unknown";
}

int exitStatusOf(const Inspection &inspection)
{
    int status = EXIT_ALL_ACCEPTED;
    for (const auto &report : inspection.libraries) {
        // A crash or hang outranks a refusal, so it returns at once, while a refusal is only
        // remembered: refused then crashed gives 2. An empty list gives 0.
        if (report.verdict == Verdict::Crashed || report.verdict == Verdict::Hung)
            return EXIT_CRASHED;
        if (report.verdict != Verdict::Accepted)
            status = EXIT_REFUSED;
    }
    return status;
}
