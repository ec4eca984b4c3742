// server_app.cpp - qsServerApp: the process, its command line and its two runs.
#include "app/server_app.h"

#include <wx/filefn.h>
#include <wx/utils.h>

#include "app/runs.h"
#include "core/core.h"

namespace {

const wxCmdLineEntryDesc COMMAND_LINE[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

// Every normalisation except case folding (0xF7): variables, "." and "..",
// "~", made absolute against the current directory.
constexpr int EXE_NORMALISATION = 0x00FF & ~wxPATH_NORM_CASE;
static_assert(EXE_NORMALISATION == 0xF7);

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
    return true;
}

void qsServerApp::ResolveExecutable(const wxString &argv0)
{
    exeFileName.Assign(argv0, wxPATH_NATIVE);
    // Like the shell that started us: a bare name was found through PATH, a
    // name with a directory part is relative to the current directory (and
    // the normalisation below makes it absolute).
    const bool bareName = argv0.find('/') == wxString::npos;
    if (!exeFileName.IsAbsolute() && bareName) {
        wxPathList searchPath;
        searchPath.AddEnvList("PATH");
        exeFileName.Assign(searchPath.FindAbsoluteValidPath(argv0), wxPATH_NATIVE);
    }
    exeFileName.Normalize(EXE_NORMALISATION, wxEmptyString, wxPATH_NATIVE);
}

bool qsServerApp::OnInit()
{
    if (!wxAppConsole::OnInit())
        return false;
    ResolveExecutable(argc > 0 ? argv[0] : wxString());
    // A failure leaves the current directory; the core still finds its
    // plugins through the executable's path.
    wxSetWorkingDirectory(executableDirectory(exeFileName));
    core = std::make_unique<Core>(exeFileName);
    return true;
}

int qsServerApp::OnRun()
{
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
