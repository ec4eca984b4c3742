// foreground_run.cpp - the run with the debug switch: until a key is pressed.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <wx/intl.h>
#include <wx/log.h>

#include "app/log_pump.h"
#include "app/run_steps.h"
#include "app/runs.h"
#include "app/server_signals.h"
#include "core/core.h"
#include "crash/crash_handler.h"

namespace {

void say(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

int runForeground(Core &core, LogPump &pump)
{
    // SIGUSR1 asks for the statistics from here on.
    ServerSignals statisticsSignal(DEBUG_RUN_SIGNALS);
    crash::installCrashHandler(crash::CrashOutput::StandardError);
    pump.watchAlso(statisticsSignal.fd(), [&] {
        for (int signal : statisticsSignal.takePending()) {
            if (signal == SIGHUP)
                reloadPlugins(core, pump);
            else
                core.reportStatistics();
        }
    });
    say("starting the core...\n");
    if (!core.Start()) {
        wxLogError(_("Core did not start."));
        return EXIT_CORE_FAILED;
    }
    say("\npress any key to stop the core\n\n");
    // End of input, a closed standard input or a failed wait count as the key.
    pump.waitReadable(STDIN_FILENO);
    (void)std::getchar();
    pump.watchAlso(-1, nullptr);
    say("\nstopping the core...\n\n");
    core.Stop();
    pump.flush();
    return EXIT_STARTED;
}
