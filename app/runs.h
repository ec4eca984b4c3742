// runs.h - the foreground run and the daemon run of the server process.
#pragma once

#include <functional>

#include <wx/filename.h>

class Core;
class LogPump;

// Exit statuses and the start-up statuses a daemon sends its parent.
enum : int {
    EXIT_STARTED = 0,
    STATUS_PID_FILE_FAILED = 1,
    STATUS_SIGNALS_FAILED = 2,
    STATUS_CORE_FAILED = 3,
    EXIT_CORE_FAILED = 1,
    EXIT_NO_EXECUTABLE = 4, // the executable's own path cannot be found
    EXIT_NO_STATUS = 255,
};

// Starts the core, waits for a key (or the end of standard input), stops it.
int runForeground(Core &core, LogPump &pump);

// Forks the daemon. In the parent: waits for its start-up status and returns
// the exit status. In the daemon: calls becameDaemon first, then runs the
// service until a stop signal.
int runDaemon(Core &core, LogPump &pump, const wxFileName &exeFileName,
              const std::function<void()> &becameDaemon);
