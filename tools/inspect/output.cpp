// output.cpp - the readable view and the JSON document of an inspection.
#include "output.h"

#include <nlohmann/json.hpp>

#include "plugin_rules/load_rules.h"
#include "record_reader.h"
#include "verdicts.h"

namespace {

// Level 2 has no case of its own and comes out as "info", as does a number outside 0 to 3. The log
// in both views takes its words from here, so they stay the same.
const char *levelName(int level)
{
    switch (level) {
    case 0: return "error";
    case 1: return "warning";
    case 3: return "debug";
    default: return "info"; // what the server logs an unknown level as
    }
}

// The flag is a raw byte filled in by the plugin, so anything but 0 counts as yes: 1 and 255 print
// alike. loadJson applies the same test.
std::string yesNo(uint8_t flag)
{
    return flag != 0 ? "yes" : "no";
}

// The space goes in front of each word once there is text before it, so {"Load", "Unload"} becomes
// "Load Unload" with no blank at either end. An empty list becomes "none" so that the row never
// ends after its label.
std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const auto &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text.empty() ? "none" : text;
}

// The result follows the order of ENTRY_POINT_NAMES, not that of the report. It says something
// only about a library that was opened, which is why printLibrary asks for it inside that branch.
std::vector<std::string> missingExports(const LibraryReport &report)
{
    std::vector<std::string> missing;
    for (const char *name : ENTRY_POINT_NAMES)
        if (!report.hasExport(name))
            missing.push_back(name);
    return missing;
}

// "1 line", "2 more lines".
std::string lineCount(uint64_t lines, const char *more = "")
{
    return std::to_string(lines) + more + (lines == 1 ? " line" : " lines");
}

// The readable block of a library is made of these sections, in this order;
// a further part of the report gets a section of its own here and a member
// of its own in libraryJson.

void printLoad(const LoadOutcome &load, std::FILE *out)
{
    const PluginInfo &info = load.info;
    // The post count is cast because uint64_t is not the same type on every platform, while %llu
    // takes exactly unsigned long long.
    std::fprintf(out, "  %-12s result %d, error %d, %.3f ms, %llu posts\n", "Load", int(load.result), int(info.error),
                 load.milliseconds, static_cast<unsigned long long>(load.posts));
    std::fprintf(out, "  %-12s %s (%u)\n", "ID", hexWord(info.id).c_str(), unsigned(info.id));
    std::string masks;
    for (uint32_t mask : info.masks)
        masks += (masks.empty() ? "" : " ") + hexWord(mask);
    // The range in the label is fixed text while the loop above follows the array, so a change in
    // the number of masks must be made here too.
    std::fprintf(out, "  %-12s %s\n", "masks 0-8", masks.c_str());
    // The strings yesNo returns are temporaries that live until the end of this whole statement,
    // so their c_str() pointers stay valid during the call.
    std::fprintf(out, "  %-12s acceptsRead %s, acceptsWrite %s, startIoctlThread %s\n", "flags",
                 yesNo(info.acceptsRead).c_str(), yesNo(info.acceptsWrite).c_str(),
                 yesNo(info.startIoctlThread).c_str());
}

void printLog(const LibraryReport &report, std::FILE *out)
{
    for (const auto &line : report.log)
        std::fprintf(out, "  %-12s %s: %s\n", "log", levelName(line.level), line.text.c_str());
    // One dropped line of 80 bytes reads "cut: 1 more line (80 bytes) not kept", followed by the
    // limits, so a reader knows the log above is not complete.
    if (report.logCut.lines != 0)
        std::fprintf(out, "  %-12s cut: %s (%llu bytes) not kept (kept: up to %zu lines, %zu KiB)\n", "log",
                     lineCount(report.logCut.lines, " more").c_str(), static_cast<unsigned long long>(report.logCut.bytes),
                     LOG_LINES_KEPT, LOG_BYTES_KEPT / 1024);
    if (report.stray.lines != 0)
        std::fprintf(out, "  %-12s %s (%llu bytes) in the report channel, no record of the tool: ignored\n",
                     "stray", lineCount(report.stray.lines).c_str(), static_cast<unsigned long long>(report.stray.bytes));
}

// ownWorkingDirectory is true when the inspection has no common working directory, as with files
// given without --home; each block then names its own.
void printLibrary(const LibraryReport &report, bool ownWorkingDirectory, std::FILE *out)
{
    std::fprintf(out, "%s\n", report.file.c_str());
    std::fprintf(out, "  %-12s %s\n", "path", report.path.c_str());
    if (ownWorkingDirectory)
        std::fprintf(out, "  %-12s %s\n", "workdir", report.workingDirectory.c_str());
    if (report.opened) {
        std::fprintf(out, "  %-12s %s\n", "exports", joined(report.exports).c_str());
        std::fprintf(out, "  %-12s %s\n", "missing", joined(missingExports(report)).c_str());
    }
    if (report.description.present)
        std::fprintf(out, "  %-12s %s\n", "description", descriptionLine(report.description).c_str());
    // A report has no Load outcome when, for example, the library did not open or exports no Load.
    // The block then goes on without these rows, and the verdict at its end gives the reason.
    if (report.load)
        printLoad(*report.load, out);
    // The child subtracts the posts counted up to the end of Load: with 3 by then and 5 in total,
    // this row shows 2.
    if (report.unload)
        std::fprintf(out, "  %-12s result %d, %llu posts after Load\n", "Unload", int(report.unload->result),
                     static_cast<unsigned long long>(report.unload->posts));
    printLog(report, out);
    std::fprintf(out, "  %-12s %s\n\n", "verdict", describeVerdict(report).c_str());
}

// Null when nothing was dropped.
nlohmann::json droppedJson(const Dropped &dropped)
{
    if (dropped.lines == 0)
        return nullptr;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array; the other functions here build their objects the same way.
    return {{"lines", dropped.lines}, {"bytes", dropped.bytes}};
}

// An empty text stays "" here. A plugin with no description at all is told apart by the caller,
// which writes null instead of calling this.
nlohmann::json descriptionJson(const PluginDescriptionText &text)
{
    return {{"name", text.name},
            {"version", text.version},
            {"summary", text.summary},
            {"licence", text.licence},
            {"url", text.url}};
}

// The ID is given both as a number and as hex text, the masks as hex text only. The flag bytes
// become true or false, so their exact values are not kept.
nlohmann::json loadJson(const LoadOutcome &load)
{
    const PluginInfo &info = load.info;
    nlohmann::json masks = nlohmann::json::array();
    for (uint32_t mask : info.masks)
        masks.push_back(hexWord(mask));
    return {{"result", load.result},
            {"error", info.error},
            {"milliseconds", load.milliseconds},
            {"posts", load.posts},
            {"id", info.id},
            {"idHex", hexWord(info.id)},
            {"masks", masks},
            {"acceptsRead", info.acceptsRead != 0},
            {"acceptsWrite", info.acceptsWrite != 0},
            {"startIoctlThread", info.startIoctlThread != 0}};
}

// Each line carries its pluginId, which the readable view leaves out. Starting from an explicit
// array makes an empty log [] instead of null.
nlohmann::json logJson(const std::vector<LogLine> &lines)
{
    nlohmann::json log = nlohmann::json::array();
    for (const auto &line : lines)
        log.push_back({{"level", levelName(line.level)}, {"pluginId", line.pluginId}, {"text", line.text}});
    return log;
}

// Every key is set for every library, with null where there is nothing to tell, so a script can
// read a key without first testing that it exists. The library sorts object keys by name, so the
// order of these assignments does not show in the output.
nlohmann::json libraryJson(const LibraryReport &report)
{
    nlohmann::json entry;
    entry["file"] = report.file;
    entry["path"] = report.path;
    entry["workingDirectory"] = report.workingDirectory;
    entry["opened"] = report.opened;
    // Both branches of the conditional must have one type, hence the explicit json around the
    // string; a default-constructed json is null.
    entry["openError"] = report.openError.empty() ? nlohmann::json() : nlohmann::json(report.openError);
    entry["exports"] = report.exports;
    entry["description"] = report.description.present ? descriptionJson(report.description) : nlohmann::json();
    entry["load"] = report.load ? loadJson(*report.load) : nlohmann::json();
    entry["unload"] = nullptr;
    if (report.unload)
        entry["unload"] = {{"result", report.unload->result}, {"posts", report.unload->posts}};
    entry["log"] = logJson(report.log);
    entry["logCut"] = droppedJson(report.logCut);
    entry["stray"] = droppedJson(report.stray);
    entry["crash"] = nullptr;
    // The verdict decides whether this object appears, so decideVerdicts must have run before. The
    // stage need not be an exported function: the child also announces one for opening the
    // library.
    if (report.verdict == Verdict::Crashed)
        entry["crash"] = {{"signal", report.signal}, {"exitStatus", report.exitStatus}, {"entryPoint", report.stage}};
    entry["hung"] = nullptr;
    if (report.verdict == Verdict::Hung)
        entry["hung"] = {{"entryPoint", report.stage}};
    entry["quarantine"] = nullptr;
    // Unlike crash and hung, this depends on the record being there and not on the verdict.
    if (report.quarantine)
        entry["quarantine"] = {{"time", report.quarantine->time},
                               {"entryPoint", report.quarantine->entry},
                               {"signal", report.quarantine->signal},
                               {"crashes", report.quarantine->count}};
    entry["verdict"] = verdictName(report.verdict);
    entry["reason"] = describeVerdict(report);
    entry["heldBy"] = report.heldBy.empty() ? nlohmann::json() : nlohmann::json(report.heldBy);
    return entry;
}

} // namespace

// Needs an inspection that decideVerdicts has completed, as main does, because the verdicts and
// the table below are read from it.
void printReadable(const Inspection &inspection, std::FILE *out)
{
    if (!inspection.directory.empty())
        std::fprintf(out, "plugin directory %s\n", inspection.directory.c_str());
    if (!inspection.workingDirectory.empty())
        std::fprintf(out, "working directory %s\n", inspection.workingDirectory.c_str());
    std::fprintf(out, "each library examined in a child process, time limit %g s\n\n", inspection.timeLimitSeconds);
    if (inspection.libraries.empty())
        std::fprintf(out, "no plugin files\n\n");
    for (const auto &report : inspection.libraries)
        printLibrary(report, inspection.workingDirectory.empty(), out);

    std::fprintf(out, "plugin table the server would build, in load order:\n");
    if (inspection.tableOrder.empty())
        std::fprintf(out, "  (empty)\n");
    // tableOrder holds indexes into libraries, so libraries must not be reordered or shortened
    // once it is made. With {0, 2}, rows 1 and 2 show the first and third library.
    for (std::size_t row = 0; row < inspection.tableOrder.size(); ++row) {
        const LibraryReport &report = inspection.libraries[inspection.tableOrder[row]];
        // The Load outcome is read without a test, so an index may be in tableOrder only if its
        // report has one. A row can still carry a verdict other than Accepted, and that library is
        // then listed again below.
        std::fprintf(out, "  %2zu  %s  %s%s\n", row + 1, hexWord(report.load->info.id).c_str(), report.file.c_str(),
                     report.verdict == Verdict::Accepted ? "" : "  (but see its verdict)");
    }
    if (!inspection.tableOrder.empty())
        std::fprintf(out, "  note: a request posted while the server loads and opens (from a Load, an\n"
                          "  Open or a plugin's own thread) goes at once to every plugin already in the\n"
                          "  table that takes Read: its Read can come before its own Open\n");
    bool anyRefused = false;
    for (const auto &report : inspection.libraries)
        if (report.verdict != Verdict::Accepted) {
            // The heading waits for the first library that is not accepted, so it does not appear
            // when there is none.
            if (!anyRefused)
                std::fprintf(out, "not taken, or would take the server down:\n");
            anyRefused = true;
            std::fprintf(out, "  %s: %s\n", report.file.c_str(), describeVerdict(report).c_str());
        }
    if (!inspection.ignored.empty()) {
        std::fprintf(out, "ignored, not looked at as plugins:\n");
        for (const auto &entry : inspection.ignored)
            std::fprintf(out, "  %s: %s\n", entry.file.c_str(), entry.reason.c_str());
    }
}

// The whole document is built first and written in one call. On a bad command line or an
// unreadable directory main returns earlier, so standard output then holds no JSON.
void printJson(const Inspection &inspection, std::FILE *out)
{
    nlohmann::json document;
    document["directory"] = inspection.directory.empty() ? nlohmann::json() : nlohmann::json(inspection.directory);
    document["workingDirectory"] =
        inspection.workingDirectory.empty() ? nlohmann::json() : nlohmann::json(inspection.workingDirectory);
    document["timeLimitSeconds"] = inspection.timeLimitSeconds;
    nlohmann::json libraries = nlohmann::json::array();
    for (const auto &report : inspection.libraries)
        libraries.push_back(libraryJson(report));
    // This copies the array, so it has to come after the loop; entries added to libraries later
    // would not reach the document.
    document["libraries"] = libraries;
    nlohmann::json table = nlohmann::json::array();
    for (std::size_t index : inspection.tableOrder)
        table.push_back(inspection.libraries[index].file);
    document["tableOrder"] = table;
    nlohmann::json ignored = nlohmann::json::array();
    for (const auto &entry : inspection.ignored)
        ignored.push_back({{"file", entry.file}, {"reason", entry.reason}});
    document["ignored"] = ignored;
    // The same value main returns as the exit status of the process, so a saved document still
    // tells the result.
    document["exitStatus"] = exitStatusOf(inspection);
    // Log lines and file names are the plugin's and the file system's bytes,
    // not always UTF-8: a byte that is not is replaced (U+FFFD), never fatal.
    std::fprintf(out, "%s\n", document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}
