// run_steps.cpp - the steps the daemon and the service run share.
#include "app/run_steps.h"

#include <chrono>

#include <cerrno>

#include <wx/log.h>

#include "app/log_pump.h"
#include "app/pid_file.h"
#include "app/server_signals.h"
#include "core/core.h"
#include "service/notify.h"
#include "text/control_bytes.h"

namespace {

// Of a stale file that holds no pid, no more than this is shown: it may be
// any file that was put under the name.
constexpr size_t SHOWN_PREFIX = 16;

// What a stale pid file held, for the log: "nothing", its pid, or the
// first bytes of anything else, escaped.
wxString describePidText(const std::string &text)
{
    if (text.empty())
        return "nothing";
    size_t digits = 0;
    while (digits < text.size() && digits < 12 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits > 0 && (digits == text.size() || (text[digits] == '\n' && digits + 1 == text.size())))
        return "\"" + text.substr(0, digits) + "\"";
    const std::string shown = escapedFileName(text.substr(0, SHOWN_PREFIX));
    return wxString::FromUTF8("\"" + shown + (text.size() > SHOWN_PREFIX ? "\"..." : "\""));
}

} // namespace

// A file nobody holds is stale and taken over (empty, garbage, or naming a
// pid the system has since given to another process).
bool claimPidFile(PidFileLock &pidFile, const std::string &path)
{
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
        if (errno == EMLINK) {
            wxLogError("PID file %s refused: the file has another name too (a hard link)", path);
            errno = EMLINK;
        }
        break;
    }
    return false;
}

void waitForStopSignal(Core &core, LogPump &pump, ServerSignals &signals)
{
    for (;;) {
        if (pump.waitReadable(signals.fd()) < 0) {
            wxLogSysError("select() failed.");
            return;
        }
        // A burst may bring several kinds at once: the others are answered
        // first, the stop always last, so none is lost behind it.
        int stop = 0;
        for (int signal : signals.takePending()) {
            if (isStopSignal(signal)) {
                stop = stop != 0 ? stop : signal;
            } else if (signal == SIGUSR1) {
                core.reportStatistics();
            } else if (signal == SIGHUP) {
                reloadPlugins(core, pump);
            } else {
                wxLogWarning("Received signal %i but did nothing with it.", signal);
            }
        }
        if (stop != 0) {
            wxLogMessage("Received signal %i, Exiting...", stop);
            return;
        }
    }
}

void reloadPlugins(Core &core, LogPump &pump)
{
    // How long the notice may wait behind the queue before the reload is
    // reported as not (yet) done.
    constexpr std::chrono::seconds RELOAD_WAIT{10};
    wxLogMessage("Received signal %i, reloading the plugins' configuration (core.xml is not read again)", SIGHUP);
    service::notifyReloading();
    const Core::Reloaded reloaded = core.reload(RELOAD_WAIT);
    pump.flush(); // the plugins' own lines first
    std::string status = "reloaded";
    if (!reloaded.delivered) {
        wxLogWarning("reload: the notice is still queued after %d s; plugins reload once it is delivered",
                     int(RELOAD_WAIT.count()));
        status = "reload notice still queued";
    }
    for (std::size_t i = 0; i < reloaded.said.size(); ++i)
        status += (i == 0 ? ": " : "; ") + reloaded.said[i];
    if (reloaded.said.empty() && reloaded.delivered)
        status += ": no plugin reported a change";
    wxLogMessage("%s", wxString::FromUTF8(status));
    service::notifyReloaded(status);
}
