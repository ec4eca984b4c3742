// server_app.cpp - qsServerApp: the process, its command line and its runs.
#include "app/server_app.h"
#include "app/journal_target.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "app/descriptors.h"
#include "app/executable_path.h"
#include "app/log_line.h"
#include "app/runs.h"
#include "core/core.h"

namespace {

// Caught, not ignored: a plugin writing to a socket or pipe whose reader has
// gone gets EPIPE, not a signal that ends the whole server, while every
// program a plugin starts gets the default disposition back on exec (an
// ignored signal would stay ignored there).
void onBrokenPipe(int) {}

void catchBrokenPipe()
{
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

} // namespace

wxString executableDirectory(const wxFileName &exeFileName)
{
    return exeFileName.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
}

qsServerApp::qsServerApp() : instanceChecker(std::make_unique<wxSingleInstanceChecker>())
{
    instanceChecker->Create("qsServer", wxEmptyString);
    // The checker keeps its lock file open, without close-on-exec.
    closeOnExecAboveStandardError();
}

qsServerApp::~qsServerApp() = default;

void qsServerApp::OnInitCmdLine(wxCmdLineParser &parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    describeOptions(parser);
}

bool qsServerApp::OnCmdLineParsed(wxCmdLineParser &parser)
{
    if (!wxAppConsole::OnCmdLineParsed(parser))
        return false;
    wxString error;
    if (!readOptions(parser, options, error)) {
        wxLogError("%s", error);
        return false;
    }
    // The framework lets no debug line through in a release build; with
    // --verbose a plugin's ZELK_LOG_DEBUG lines are asked for.
    if (options.verbose)
        wxLog::SetLogLevel(wxLOG_Debug);
    return true;
}

bool qsServerApp::OnInit()
{
    // Before any plugin loads.
    catchBrokenPipe();
    // Before the first line: every line of the runs is made by logLineBytes;
    // with standard error as the journal each starts with its priority.
    delete wxLog::SetActiveTarget(new wxLogConsoleLines(standardErrorIsJournal()));
    if (!wxAppConsole::OnInit())
        return false;
    if (options.mode == RunMode::Version)
        return true;
    const wxString argv0 = argc > 0 ? argv[0] : wxString();
    if (!resolveExecutable(argv0, SELF_EXECUTABLE_LINK, exeFileName)) {
        // Without its own directory the server would take its plugins and
        // core.xml from wherever it was started: it does not start at all.
        wxLogError("cannot find the server executable: \"%s\" is in no PATH directory and %s "
                   "cannot be read",
                   argv0, SELF_EXECUTABLE_LINK);
        refusal = EXIT_NO_EXECUTABLE;
        return true;
    }
    place.home = options.home.empty() ? executableDirectory(exeFileName) : options.home;
    place.pidFile = options.pidFile;
    // The executable's own directory failing leaves the current directory
    // (the core still finds its plugins through the executable's path); a
    // home the operator named must be entered.
    if (::chdir(place.home.fn_str()) != 0 && !options.home.empty()) {
        // The call's own error, before anything else can change errno.
        const int error = errno;
        wxLogSysError(error, "cannot use %s as the home directory", place.home);
        refusal = EXIT_BAD_DIRECTORY;
        return true;
    }
    if (!options.pluginDir.empty() && !wxDirExists(options.pluginDir)) {
        wxLogError("cannot load plugins from %s: it is not a directory", options.pluginDir);
        refusal = EXIT_BAD_DIRECTORY;
        return true;
    }
    core = std::make_unique<Core>(exeFileName, options);
    return true;
}

int qsServerApp::OnRun()
{
    if (options.mode == RunMode::Version) {
        std::printf("zelkserver %s\n", ZELK_VERSION);
        return EXIT_STARTED;
    }
    if (refusal != 0)
        return refusal;
    switch (options.mode) {
    case RunMode::ClearQuarantine:
        return clearQuarantine(options.quarantineFile, options.clearQuarantine);
    case RunMode::Debug:
        return runForeground(*core, pump);
    case RunMode::Foreground:
        return runService(*core, pump, place);
    default:
        return runDaemon(*core, pump, place, [this] { AbandonInstanceLock(); });
    }
}

void qsServerApp::AbandonInstanceLock()
{
    // Destroying the copy would delete the parent's lock file.
    (void)instanceChecker.release();
}

int qsServerApp::OnExit()
{
    core.reset();
    return wxAppConsole::OnExit();
}

void qsServerApp::WakeUpIdle()
{
    pump.notify();
    wxAppConsole::WakeUpIdle();
}
