// output.cpp - the readable view and the JSON document of an inspection.
#include "output.h"

#include <nlohmann/json.hpp>

#include "pluginhost/plugin_table.h"
#include "verdicts.h"

namespace {

const char *levelName(int level)
{
    switch (level) {
    case 0: return "error";
    case 1: return "warning";
    case 3: return "debug";
    default: return "info"; // what the server logs an unknown level as
    }
}

std::string yesNo(uint8_t flag)
{
    return flag != 0 ? "yes" : "no";
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const auto &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text.empty() ? "none" : text;
}

std::vector<std::string> missingExports(const LibraryReport &report)
{
    std::vector<std::string> missing;
    for (const char *name : ENTRY_POINT_NAMES)
        if (!report.hasExport(name))
            missing.push_back(name);
    return missing;
}

void printLibrary(const LibraryReport &report, std::FILE *out)
{
    std::fprintf(out, "%s\n", report.file.c_str());
    std::fprintf(out, "  %-12s %s\n", "path", report.path.c_str());
    if (report.opened) {
        std::fprintf(out, "  %-12s %s\n", "exports", joined(report.exports).c_str());
        std::fprintf(out, "  %-12s %s\n", "missing", joined(missingExports(report)).c_str());
    }
    if (report.description.present)
        std::fprintf(out, "  %-12s %s\n", "description", descriptionLine(report.description).c_str());
    if (report.load) {
        const LoadOutcome &load = *report.load;
        const PluginInfo &info = load.info;
        std::fprintf(out, "  %-12s result %d, error %d, %.3f ms, %llu posts\n", "Load", int(load.result),
                     int(info.error), load.milliseconds, static_cast<unsigned long long>(load.posts));
        std::fprintf(out, "  %-12s %s (%u)\n", "ID", hexWord(info.id).c_str(), unsigned(info.id));
        std::string masks;
        for (uint32_t mask : info.masks)
            masks += (masks.empty() ? "" : " ") + hexWord(mask);
        std::fprintf(out, "  %-12s %s\n", "masks 0-8", masks.c_str());
        std::fprintf(out, "  %-12s acceptsRead %s, acceptsWrite %s, startIoctlThread %s\n", "flags",
                     yesNo(info.acceptsRead).c_str(), yesNo(info.acceptsWrite).c_str(),
                     yesNo(info.startIoctlThread).c_str());
    }
    if (report.unload)
        std::fprintf(out, "  %-12s result %d, %llu posts after Load\n", "Unload", int(report.unload->result),
                     static_cast<unsigned long long>(report.unload->posts));
    for (const auto &line : report.log)
        std::fprintf(out, "  %-12s %s: %s\n", "log", levelName(line.level), line.text.c_str());
    std::fprintf(out, "  %-12s %s\n\n", "verdict", describeVerdict(report).c_str());
}

nlohmann::json libraryJson(const LibraryReport &report)
{
    nlohmann::json entry;
    entry["file"] = report.file;
    entry["path"] = report.path;
    entry["opened"] = report.opened;
    entry["openError"] = report.openError.empty() ? nlohmann::json() : nlohmann::json(report.openError);
    entry["exports"] = report.exports;
    entry["description"] = nullptr;
    if (report.description.present) {
        const PluginDescriptionText &text = report.description;
        entry["description"] = {{"name", text.name},
                                {"version", text.version},
                                {"summary", text.summary},
                                {"licence", text.licence},
                                {"url", text.url}};
    }
    entry["load"] = nullptr;
    if (report.load) {
        const PluginInfo &info = report.load->info;
        nlohmann::json masks = nlohmann::json::array();
        for (uint32_t mask : info.masks)
            masks.push_back(hexWord(mask));
        entry["load"] = {{"result", report.load->result},
                         {"error", info.error},
                         {"milliseconds", report.load->milliseconds},
                         {"posts", report.load->posts},
                         {"id", info.id},
                         {"idHex", hexWord(info.id)},
                         {"masks", masks},
                         {"acceptsRead", info.acceptsRead != 0},
                         {"acceptsWrite", info.acceptsWrite != 0},
                         {"startIoctlThread", info.startIoctlThread != 0}};
    }
    entry["unload"] = nullptr;
    if (report.unload)
        entry["unload"] = {{"result", report.unload->result}, {"posts", report.unload->posts}};
    nlohmann::json log = nlohmann::json::array();
    for (const auto &line : report.log)
        log.push_back({{"level", levelName(line.level)}, {"pluginId", line.pluginId}, {"text", line.text}});
    entry["log"] = log;
    entry["crash"] = nullptr;
    if (report.verdict == Verdict::Crashed)
        entry["crash"] = {{"signal", report.signal}, {"exitStatus", report.exitStatus}, {"entryPoint", report.stage}};
    entry["hung"] = nullptr;
    if (report.verdict == Verdict::Hung)
        entry["hung"] = {{"entryPoint", report.stage}};
    entry["verdict"] = verdictName(report.verdict);
    entry["reason"] = describeVerdict(report);
    entry["heldBy"] = report.heldBy.empty() ? nlohmann::json() : nlohmann::json(report.heldBy);
    return entry;
}

} // namespace

void printReadable(const Inspection &inspection, std::FILE *out)
{
    if (!inspection.directory.empty())
        std::fprintf(out, "plugin directory %s\n", inspection.directory.c_str());
    std::fprintf(out, "each library examined in a child process, time limit %g s\n\n", inspection.timeLimitSeconds);
    if (inspection.libraries.empty())
        std::fprintf(out, "no plugin files\n\n");
    for (const auto &report : inspection.libraries)
        printLibrary(report, out);

    std::fprintf(out, "plugin table the server would build, in load order:\n");
    if (inspection.tableOrder.empty())
        std::fprintf(out, "  (empty)\n");
    for (std::size_t row = 0; row < inspection.tableOrder.size(); ++row) {
        const LibraryReport &report = inspection.libraries[inspection.tableOrder[row]];
        std::fprintf(out, "  %2zu  %s  %s%s\n", row + 1, hexWord(report.load->info.id).c_str(), report.file.c_str(),
                     report.verdict == Verdict::Accepted ? "" : "  (but see its verdict)");
    }
    bool anyRefused = false;
    for (const auto &report : inspection.libraries)
        if (report.verdict != Verdict::Accepted) {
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

void printJson(const Inspection &inspection, std::FILE *out)
{
    nlohmann::json document;
    document["directory"] = inspection.directory.empty() ? nlohmann::json() : nlohmann::json(inspection.directory);
    document["timeLimitSeconds"] = inspection.timeLimitSeconds;
    nlohmann::json libraries = nlohmann::json::array();
    for (const auto &report : inspection.libraries)
        libraries.push_back(libraryJson(report));
    document["libraries"] = libraries;
    nlohmann::json table = nlohmann::json::array();
    for (std::size_t index : inspection.tableOrder)
        table.push_back(inspection.libraries[index].file);
    document["tableOrder"] = table;
    nlohmann::json ignored = nlohmann::json::array();
    for (const auto &entry : inspection.ignored)
        ignored.push_back({{"file", entry.file}, {"reason", entry.reason}});
    document["ignored"] = ignored;
    document["exitStatus"] = exitStatusOf(inspection);
    std::fprintf(out, "%s\n", document.dump(2).c_str());
}
