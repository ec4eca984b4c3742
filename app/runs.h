// runs.h - the three runs of the server process: debug, service and daemon.
#pragma once

#include <functional>
#include <string>

#include <wx/string.h>

class Core;
class LogPump;

// Exit statuses and the start-up statuses a daemon sends its parent. The
// service run ends with the same numbers as a daemon's start-up status.
enum : int {
    EXIT_STARTED = 0,
    STATUS_PID_FILE_FAILED = 1,
    STATUS_SIGNALS_FAILED = 2,
    STATUS_CORE_FAILED = 3,
    EXIT_CORE_FAILED = 1,
    EXIT_NO_EXECUTABLE = 4, // the executable's own path cannot be found
    EXIT_BAD_DIRECTORY = 5, // --home or --plugin-dir names no usable directory
    EXIT_DAEMON_DIED = 6,   // the daemon ended before it sent its start-up status
    EXIT_NO_STATUS = 255,
};

// Where a run keeps its state: the working directory (absolute) and the pid
// file ("" for the run's default: libdaemon's path for the daemon, none for
// the service run).
struct RunPlace {
    wxString home;
    wxString pidFile;
};

// --clear-quarantine [FILE]: in the working directory, lets the plugin
// (every plugin when fileName is "") load again; says what it did on
// standard output. 0, or 1 when the state file could not be rewritten.
int clearQuarantine(const std::string &stateFile, const wxString &fileName);

// -d: starts the core, waits for a key (or the end of standard input), stops it.
int runForeground(Core &core, LogPump &pump);

// -f: starts the core, runs until a stop signal, stops it. Logs to standard
// error, reads no input, tells a service manager its state.
int runService(Core &core, LogPump &pump, const RunPlace &place);

// Forks the daemon. In the parent: waits for its start-up status and returns
// the exit status. In the daemon: calls becameDaemon first, then runs the
// service until a stop signal.
int runDaemon(Core &core, LogPump &pump, const RunPlace &place, const std::function<void()> &becameDaemon);
