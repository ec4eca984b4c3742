// run_steps.h - the steps the daemon and the service run share.
#pragma once

#include <string>

class Core;
class LogPump;
class PidFileLock;
class ServerSignals;

// Claims the pid file at path for this process, logging why it could not
// ("another instance is running (pid N)"), or that a stale file was taken
// over. An instance runs exactly while it holds the file's lock.
bool claimPidFile(PidFileLock &pidFile, const std::string &path);

// The main thread's life in the daemon and the service run: waits for a stop
// signal, logging each stop, reload and statistics request it takes.
void waitForStopSignal(Core &core, LogPump &pump, ServerSignals &signals);

// SIGHUP: every plugin is told to read its configuration again (core.xml is
// not); the service manager hears RELOADING=1, then READY=1 with a status
// line naming what the plugins applied.
void reloadPlugins(Core &core, LogPump &pump);
