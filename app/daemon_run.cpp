// daemon_run.cpp - the run without the debug switch: a daemon until signalled.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/descriptors.h"
#include "app/log_pump.h"
#include "app/pid_file.h"
#include "app/run_steps.h"
#include "app/runs.h"
#include "app/server_signals.h"
#include "app/startup_channel.h"
#include "app/stderr_lines.h"
#include "app/syslog_target.h"
#include "core/core.h"
#include "crash/crash_handler.h"
#include "service/notify.h"

namespace {

// Names the pid file, tags libdaemon's own log lines and this process's.
const char DAEMON_IDENT[] = "zelkserver";
constexpr int STATUS_WAIT_SECONDS = 60;
constexpr mode_t DAEMON_UMASK = 022;

// How the daemon ended, for the parent's line: " (killed by signal 11,
// Segmentation fault)", " (exited with status 1)", or nothing when unknown.
wxString describeEnd(const StartupChannel::Outcome &outcome)
{
    if (outcome.signal > 0)
        return wxString::Format(" (killed by signal %d, %s)", outcome.signal, strsignal(outcome.signal));
    if (outcome.exitStatus >= 0)
        return wxString::Format(" (exited with status %d)", outcome.exitStatus);
    return wxString();
}

// The pid file the daemon claims: the one named, or libdaemon's.
std::string daemonPidFile(const RunPlace &place)
{
    return place.pidFile.empty() ? std::string(daemon_pid_file_proc()) : place.pidFile.ToStdString();
}

// The parent: exits with the daemon's start-up status. A daemon refused
// because another instance runs said why in syslog only; the parent names
// the instance too, on the console where the start was asked for.
int waitForStartupStatus(StartupChannel &channel, pid_t daemon, const std::string &pidPath)
{
    const StartupChannel::Outcome outcome = channel.wait(daemon, STATUS_WAIT_SECONDS);
    switch (outcome.kind) {
    case StartupChannel::Outcome::STATUS:
        if (outcome.status == 0)
            return EXIT_STARTED;
        wxLogError("Daemon returned %i", outcome.status);
        if (outcome.status == STATUS_PID_FILE_FAILED)
            if (const pid_t holder = PidFileLock::heldBy(pidPath); holder > 0)
                wxLogError("another instance is running (pid %ld): it holds the PID file %s", long(holder),
                           pidPath);
        return outcome.status;
    case StartupChannel::Outcome::DIED:
        wxLogError("the daemon died during start-up%s", describeEnd(outcome));
        return EXIT_DAEMON_DIED;
    case StartupChannel::Outcome::TIMED_OUT:
        break;
    }
    wxLogError(_("Timeout waiting for service to signal that it is running."));
    wxLogError(_("Please verify that the service is responding by connecting to it with a client."));
    return EXIT_NO_STATUS;
}

// libdaemon logs through syslog itself and closes the connection after each
// line, which drops this process's identity and options: open it again.
void sendStatus(StartupChannel &channel, int status, wxLogSyslog &target)
{
    channel.send(status);
    target.reopen();
}

// A start-up that failed before the core started: the parent learns why, the
// daemon removes only what it created itself and ends with the status.
int refuseStart(StartupChannel &channel, int status, wxLogSyslog &target, LogPump &pump,
                PidFileLock &pidFile)
{
    sendStatus(channel, status, target);
    if (status != STATUS_PID_FILE_FAILED)
        pidFile.removeFile();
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

int serveAsDaemon(Core &core, LogPump &pump, const RunPlace &place, StartupChannel &channel)
{
    umask(DAEMON_UMASK);
    wxSetWorkingDirectory(place.home);
    wxLogSyslog *target = new wxLogSyslog(DAEMON_IDENT);
    // The console target has nothing left to write to (standard error is
    // gone); the framework deletes the syslog target at exit.
    delete wxLog::SetActiveTarget(target);
    // Its syslog socket is opened now: syslog() is no call for a signal handler.
    crash::installCrashHandler(crash::CrashOutput::Syslog);
    // What plugins and their programs write to standard error reaches syslog.
    const StandardErrorLines standardError;

    PidFileLock pidFile; // held until this function returns
    const std::string pidPath = daemonPidFile(place);
    if (!startupStepDone(claimPidFile(pidFile, pidPath), *target, "Could not create PID file"))
        return refuseStart(channel, STATUS_PID_FILE_FAILED, *target, pump, pidFile);
    ServerSignals signals(SERVICE_SIGNALS);
    if (!startupStepDone(signals.installed(), *target, "Could not register signal handlers"))
        return refuseStart(channel, STATUS_SIGNALS_FAILED, *target, pump, pidFile);

    if (core.Start()) {
        wxLogMessage("Successfully started");
        sendStatus(channel, EXIT_STARTED, *target);
        service::notifyReady();
        waitForStopSignal(core, pump, signals);
    } else {
        wxLogSysError("Service routine did not start.");
        sendStatus(channel, STATUS_CORE_FAILED, *target);
    }
    service::notifyStopping();
    core.Stop();
    pidFile.removeFile();
    pump.flush();
    wxLogMessage("Done");
    return 0;
}

} // namespace

int runDaemon(Core &core, LogPump &pump, const RunPlace &place, const std::function<void()> &becameDaemon)
{
    // Before any other libdaemon call: its own log lines carry this tag.
    daemon_log_ident = DAEMON_IDENT;
    daemon_pid_file_ident = DAEMON_IDENT;
    StartupChannel channel;
    StartupChannel::adoptDaemon();
    const pid_t pid = daemon_fork();
    if (pid < 0)
        return errno != 0 ? errno : EXIT_NO_STATUS;
    if (pid > 0)
        return waitForStartupStatus(channel, pid, daemonPidFile(place));
    channel.becomeDaemonSide();
    // libdaemon's own descriptors and whatever else came through the fork.
    closeOnExecAboveStandardError();
    becameDaemon();
    return serveAsDaemon(core, pump, place, channel);
}
