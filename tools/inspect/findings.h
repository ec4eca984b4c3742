// findings.h - what the inspection finds out about each library, as plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zelkserver/plugin_api.h>
#include "crash/state_records.h"
#include "plugin_rules/plugin_description_text.h"

// One zelkserver_log call the plugin made.
struct LogLine {
    int level = 0;
    uint32_t pluginId = 0;
    std::string text;
};

// Lines counted but not kept.
struct Dropped {
    uint64_t lines = 0;
    uint64_t bytes = 0;
};

// Load as the child saw it.
struct LoadOutcome {
    int32_t result = 0;
    PluginInfo info{};          // as the plugin left it
    double milliseconds = 0;    // time inside Load
    uint64_t posts = 0;         // post calls from the start of Load until it returned
};

// Unload, called only after a successful Load (the server never calls it otherwise).
struct UnloadOutcome {
    int32_t result = 0;
    uint64_t posts = 0; // post calls after Load returned, until Unload returned
};

// What the server would do with the library: skip it (NotALibrary, NoLoad),
// refuse it (LoadFailed, CoreId, IdTaken), accept it; or go down or stall at
// start itself (Crashed, Hung).
// Quarantined: the server's quarantine keeps it out (it crashed the server
// before); the server would not even open it.
enum class Verdict { NotALibrary, NoLoad, LoadFailed, CoreId, IdTaken, Accepted, Crashed, Hung, Quarantined };

struct LibraryReport {
    std::string file; // file name without directory, as listed or given
    std::string path; // what was opened
    std::string workingDirectory; // where the child ran: the server's working directory

    // From the examining child.
    bool opened = false;
    std::string openError;            // the dynamic loader's own message
    std::vector<std::string> exports; // found exports, in entry-point order
    PluginDescriptionText description; // its zelkserver_plugin_description, if any
    std::optional<LoadOutcome> load;
    std::optional<UnloadOutcome> unload;
    std::vector<LogLine> log; // the first lines, up to what is kept (record_reader.h)
    Dropped logCut;           // log lines beyond what is kept
    Dropped stray;            // lines on the report channel that are no record of the tool
    std::string stage;     // the stage last entered (STAGE_OPEN or an export name, probe.h)
    bool finished = false; // the child reported the end of its examination
    int signal = 0;        // the child was ended by this signal
    int exitStatus = 0;    // the child's exit status when it exited by itself
    bool hung = false;     // killed after the time limit

    // Decided across all libraries, in loading order.
    Verdict verdict = Verdict::NotALibrary;
    std::string heldBy; // IdTaken: the file accepted earlier with the same ID
    std::optional<crash::StateRecord> quarantine; // the record that keeps it out, if any

    bool hasExport(const std::string &name) const
    {
        for (const auto &found : exports)
            if (found == name)
                return true;
        return false;
    }
};

// A directory entry that the server does not take for a plugin at all.
struct IgnoredEntry {
    std::string file;
    std::string reason;
};

struct Inspection {
    std::string directory;               // empty when files were given
    std::string workingDirectory;        // of every library; empty when each has its own
    double timeLimitSeconds = 0;
    std::vector<LibraryReport> libraries; // in loading order (or as given)
    std::vector<IgnoredEntry> ignored;
    std::vector<std::size_t> tableOrder; // indexes of accepted libraries, in plugin-table order
};
