// options.h - what the command line asks of the server process.
#pragma once

#include <wx/cmdline.h>
#include <wx/string.h>

// One run of the process, as the command line chose it.
enum class RunMode {
    Daemon,     // no switch: fork a daemon, log to syslog
    Debug,      // -d / --debug: in the foreground until a key
    Foreground, // -f / --foreground: in the foreground until a stop signal
    Version,    // --version: print the package version and exit
};

// Every option of the server, filled from the command line. Paths are made
// absolute against the directory the process was started in (the runs
// change directories); empty means the default.
struct ServerOptions {
    RunMode mode = RunMode::Daemon;
    bool verbose = false;
    wxString pidFile;   // --pid-file: the daemon's or service run's pid file
    wxString home;      // --home: the working directory (core.xml, plugins/)
    wxString pluginDir; // --plugin-dir: the plugins, the working directory kept
};

// Adds the server's own entries to the parser (after the framework's help
// and verbose switches).
void describeOptions(wxCmdLineParser &parser);
// Reads them from a parsed command line; false with a reason for the user
// when they contradict each other.
bool readOptions(const wxCmdLineParser &parser, ServerOptions &options, wxString &error);
