// service_run.cpp - the run for a service manager: in the foreground until a stop signal.
#include <wx/intl.h>
#include <wx/log.h>

#include "app/log_pump.h"
#include "app/pid_file.h"
#include "app/run_steps.h"
#include "app/runs.h"
#include "app/server_signals.h"
#include "core/core.h"
#include "crash/crash_handler.h"
#include "service/notify.h"

int runService(Core &core, LogPump &pump, const RunPlace &place)
{
    // A pid file only when asked for: a service manager knows its process.
    PidFileLock pidFile;
    if (!place.pidFile.empty() && !claimPidFile(pidFile, place.pidFile.ToStdString())) {
        wxLogSysError("Could not create PID file");
        return STATUS_PID_FILE_FAILED;
    }
    crash::installCrashHandler(crash::CrashOutput::StandardError);
    ServerSignals signals(SERVICE_SIGNALS);
    if (!signals.installed()) {
        wxLogSysError("Could not register signal handlers");
        pidFile.removeFile();
        return STATUS_SIGNALS_FAILED;
    }
    if (!core.Start()) {
        wxLogError(_("Core did not start."));
        pidFile.removeFile();
        return EXIT_CORE_FAILED;
    }
    wxLogMessage("Successfully started");
    service::notifyReady();
    waitForStopSignal(core, pump, signals);
    service::notifyStopping();
    core.Stop();
    if (const uint64_t dropped = service::droppedNotifications(); dropped > 0)
        wxLogWarning("%llu notifications to the service manager dropped: its socket was full",
                     static_cast<unsigned long long>(dropped));
    pidFile.removeFile();
    pump.flush();
    wxLogMessage("Done");
    return EXIT_STARTED;
}
