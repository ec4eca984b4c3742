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
// signal, logging each stop, hang-up and statistics request it takes.
void waitForStopSignal(Core &core, LogPump &pump, ServerSignals &signals);
