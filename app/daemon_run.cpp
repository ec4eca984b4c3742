// daemon_run.cpp - the run without the debug switch: a daemon until signalled.
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/log_pump.h"
#include "app/pid_file.h"
#include "app/runs.h"
#include "app/server_app.h"
#include "app/syslog_target.h"
#include "core/core.h"

namespace {

// What a stale pid file held, for the log: its first line, or "nothing".
wxString describePidText(const std::string &text)
{
    const std::string line = text.substr(0, text.find('\n'));
    if (line.empty())
        return "nothing";
    wxString shown = "\"";
    for (char c : line)
        shown += (c >= ' ' && c <= '~') ? c : '?';
    return shown + "\"";
}

// Names the pid file, tags libdaemon's own log lines and this process's.
const char DAEMON_IDENT[] = "zelkserver";
constexpr int STATUS_WAIT_SECONDS = 60;
constexpr mode_t DAEMON_UMASK = 022;

// The parent: exits with the daemon's start-up status.
int waitForStartupStatus()
{
    const int status = daemon_retval_wait(STATUS_WAIT_SECONDS);
    if (status == 0)
        return EXIT_STARTED;
    if (status > 0) {
        wxLogError("Daemon returned %i", status);
        return status;
    }
    wxLogError(_("Timeout waiting for service to signal that it is running."));
    wxLogError(_("Please verify that the service is responding by connecting to it with a client."));
    return EXIT_NO_STATUS;
}

// Claims this daemon's pid file. An instance runs exactly while it holds the
// file's lock; a file nobody holds is stale and taken over (empty, garbage,
// or naming a pid the system has since given to another process).
bool claimPidFile(PidFileLock &pidFile)
{
    const std::string path = daemon_pid_file_proc();
    switch (pidFile.claim(path)) {
    case PidFileLock::CLAIMED:
        if (pidFile.tookOverStaleFile())
            wxLogWarning("Stale PID file %s taken over (no instance holds it; it held %s)", path,
                         describePidText(pidFile.staleText()));
        return true;
    case PidFileLock::RUNNING:
        if (pidFile.holder() > 0)
            wxLogError("another instance is running (pid %ld)", long(pidFile.holder()));
        else
            wxLogError("another instance is running (pid unknown)");
        errno = EEXIST;
        return false;
    case PidFileLock::FAILED:
        break;
    }
    return false;
}

// libdaemon logs through syslog itself and closes the connection after each
// line, which drops this process's identity and options: open it again.
void sendStatus(int status, wxLogSyslog &target)
{
    daemon_retval_send(status);
    target.reopen();
}

// A start-up that failed before the core started: the parent learns why, the
// daemon removes only what it created itself and ends with the status.
int refuseStart(int status, wxLogSyslog &target, LogPump &pump)
{
    sendStatus(status, target);
    if (status != STATUS_PID_FILE_FAILED)
        daemon_pid_file_remove();
    pump.flush();
    wxLogMessage("Done");
    return status;
}

// After a start-up step that libdaemon may have logged from (closing this
// process's syslog connection): reopens it, and logs a failure with the
// step's own error number.
bool startupStepDone(bool succeeded, wxLogSyslog &target, const char *failure)
{
    const int stepError = errno;
    target.reopen();
    if (!succeeded) {
        errno = stepError;
        wxLogSysError("%s", failure);
    }
    return succeeded;
}

// The main thread's life in the daemon: waits for a stop signal; SIGUSR1
// asks for the statistics.
void waitForStopSignal(Core &core, LogPump &pump)
{
    const int signalFd = daemon_signal_fd();
    for (;;) {
        if (pump.waitReadable(signalFd) < 0) {
            wxLogSysError("select() failed.");
            return;
        }
        const int signal = daemon_signal_next();
        if (signal <= 0) {
            wxLogSysError("daemon_signal_next() failed.");
            return;
        }
        // Anything else, SIGHUP included, is logged and ignored: the server
        // has nothing to reload, and service tools send SIGHUP meaning
        // "reload" (log rotation for one), never "stop recording".
        if (signal == SIGINT || signal == SIGQUIT || signal == SIGTERM) {
            wxLogMessage("Received signal %i, Exiting...", signal);
            return;
        }
        if (signal == SIGUSR1) {
            core.ReportStatistics();
            continue;
        }
        wxLogWarning("Received signal %i but did nothing with it.", signal);
    }
}

int serveAsDaemon(Core &core, LogPump &pump, const wxFileName &exeFileName)
{
    umask(DAEMON_UMASK);
    wxSetWorkingDirectory(executableDirectory(exeFileName));
    wxLogSyslog *target = new wxLogSyslog(DAEMON_IDENT);
    // The console target has nothing left to write to (standard error is
    // gone); the framework deletes the syslog target at exit.
    delete wxLog::SetActiveTarget(target);

    PidFileLock pidFile; // held until this function returns
    if (!startupStepDone(claimPidFile(pidFile), *target, "Could not create PID file"))
        return refuseStart(STATUS_PID_FILE_FAILED, *target, pump);
    // SIGHUP is taken too, so that it does no harm: it is logged and ignored;
    // SIGUSR1 asks for the statistics (see waitForStopSignal).
    if (!startupStepDone(daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, 0) == 0, *target,
                         "Could not register signal handlers"))
        return refuseStart(STATUS_SIGNALS_FAILED, *target, pump);

    if (core.Start()) {
        wxLogMessage("Successfully started");
        sendStatus(EXIT_STARTED, *target);
        waitForStopSignal(core, pump);
    } else {
        wxLogSysError("Service routine did not start.");
        sendStatus(STATUS_CORE_FAILED, *target);
    }
    core.Stop();
    daemon_signal_done();
    daemon_pid_file_remove();
    pump.flush();
    wxLogMessage("Done");
    return 0;
}

} // namespace

int runDaemon(Core &core, LogPump &pump, const wxFileName &exeFileName,
              const std::function<void()> &becameDaemon)
{
    // Before any other libdaemon call: its own log lines carry this tag.
    daemon_log_ident = DAEMON_IDENT;
    daemon_pid_file_ident = DAEMON_IDENT;
    daemon_retval_init();
    const pid_t pid = daemon_fork();
    if (pid < 0) {
        // daemon_retval_done may change errno: keep the fork's own.
        const int forkError = errno;
        daemon_retval_done();
        return forkError != 0 ? forkError : EXIT_NO_STATUS;
    }
    if (pid > 0)
        return waitForStartupStatus();
    becameDaemon();
    return serveAsDaemon(core, pump, exeFileName);
}
