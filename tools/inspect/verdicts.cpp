// verdicts.cpp - the server's rules applied to the examined libraries.
#include "verdicts.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <wx/dir.h>
#include <wx/filename.h>

#include "file_names.h"
#include "plugin_rules/load_rules.h"
#include "probe.h"

std::string hexWord(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(word));
    return text;
}

namespace {

std::string signalText(int signal)
{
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
    return report.hung || report.signal != 0 || !report.finished;
}

} // namespace

void decideVerdicts(Inspection &inspection)
{
    AcceptedIds ids;
    inspection.tableOrder.clear();
    for (std::size_t index = 0; index < inspection.libraries.size(); ++index) {
        LibraryReport &report = inspection.libraries[index];
        report.verdict = Verdict::Accepted;
        if (report.load && loadSucceeded(report.load->result, report.load->info)) {
            // The server would have taken the plugin up to here, so its ID
            // counts for those after it, even when a later stage failed.
            const uint32_t id = report.load->info.id;
            switch (ids.verdict(id)) {
            case AcceptedIds::Verdict::CoreId:
                report.verdict = Verdict::CoreId;
                break;
            case AcceptedIds::Verdict::Taken:
                report.verdict = Verdict::IdTaken;
                report.heldBy = toFileName(ids.holder(id));
                break;
            case AcceptedIds::Verdict::Free:
                ids.accept(id, fromFileName(report.file));
                if (placedFirst(id))
                    inspection.tableOrder.insert(inspection.tableOrder.begin(), index);
                else
                    inspection.tableOrder.push_back(index);
                break;
            }
        } else if (report.load) {
            report.verdict = Verdict::LoadFailed;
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
    const wxString directory = fromFileName(inspection.directory);
    wxDir listing(directory);
    if (!listing.IsOpened())
        return;
    wxString name;
    for (bool more = listing.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
         more = listing.GetNext(&name)) {
        const std::string file = toFileName(name);
        if (plugins.count(file) != 0)
            continue;
        // The server's own reason; an entry it would take but the tool did
        // not examine (it appeared meanwhile) is left out.
        if (const char *reason = skipReason(directory, name))
            inspection.ignored.push_back({file, reason});
    }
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
    }
    return "unknown";
}

int exitStatusOf(const Inspection &inspection)
{
    int status = EXIT_ALL_ACCEPTED;
    for (const auto &report : inspection.libraries) {
        if (report.verdict == Verdict::Crashed || report.verdict == Verdict::Hung)
            return EXIT_CRASHED;
        if (report.verdict != Verdict::Accepted)
            status = EXIT_REFUSED;
    }
    return status;
}
