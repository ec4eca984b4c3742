// server_app.cpp - qsServerApp: the process, its command line and its two runs.
#include "app/server_app.h"

#include <csignal>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "app/executable_path.h"
#include "app/runs.h"
#include "core/core.h"

namespace {

const wxCmdLineEntryDesc COMMAND_LINE[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

} // namespace

wxString executableDirectory(const wxFileName &exeFileName)
{
    return exeFileName.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
}

qsServerApp::qsServerApp() : instanceChecker(std::make_unique<wxSingleInstanceChecker>())
{
    instanceChecker->Create("qsServer", wxEmptyString);
}

qsServerApp::~qsServerApp() = default;

void qsServerApp::OnInitCmdLine(wxCmdLineParser &parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.SetDesc(COMMAND_LINE);
}

bool qsServerApp::OnCmdLineParsed(wxCmdLineParser &parser)
{
    if (!wxAppConsole::OnCmdLineParsed(parser))
        return false;
    foreground = parser.Found("debug");
    options.verbose = parser.Found("verbose");
    return true;
}

bool qsServerApp::OnInit()
{
    // A plugin writing to a socket or pipe whose reader has gone gets EPIPE,
    // not a signal that ends the whole server. Set before any plugin loads.
    std::signal(SIGPIPE, SIG_IGN);
    if (!wxAppConsole::OnInit())
        return false;
    const wxString argv0 = argc > 0 ? argv[0] : wxString();
    if (!resolveExecutable(argv0, SELF_EXECUTABLE_LINK, exeFileName)) {
        // Without its own directory the server would take its plugins and
        // core.xml from wherever it was started: it does not start at all.
        wxLogError("cannot find the server executable: \"%s\" is in no PATH directory and %s "
                   "cannot be read",
                   argv0, SELF_EXECUTABLE_LINK);
        return true; // OnRun ends the process with EXIT_NO_EXECUTABLE
    }
    // A failure leaves the current directory; the core still finds its
    // plugins through the executable's path.
    wxSetWorkingDirectory(executableDirectory(exeFileName));
    core = std::make_unique<Core>(exeFileName, options);
    return true;
}

int qsServerApp::OnRun()
{
    if (!core)
        return EXIT_NO_EXECUTABLE;
    if (foreground)
        return runForeground(*core, pump);
    return runDaemon(*core, pump, exeFileName, [this] { AbandonInstanceLock(); });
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
