// server_app.h - qsServerApp: the process, its command line and its two runs.
#pragma once

#include <memory>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/snglinst.h>

#include "app/log_pump.h"
#include "app/command_line.h"
#include "app/runs.h"

class Core;

// The framework creates one qsServerApp and calls OnInit (command line,
// executable path, working directory, the Core constructed but not started),
// then OnRun (the debug, service or daemon run; its result is the exit
// status), then OnExit (the Core destroyed). When the executable's own path
// cannot be found, no Core is made and OnRun returns EXIT_NO_EXECUTABLE;
// when --home or --plugin-dir names no usable directory, EXIT_BAD_DIRECTORY.
class qsServerApp : public wxAppConsole {
public:
    qsServerApp();
    ~qsServerApp() override;

    void OnInitCmdLine(wxCmdLineParser &parser) override;
    bool OnCmdLineParsed(wxCmdLineParser &parser) override;
    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;

    // The framework calls this, on the logging thread, when a record logged
    // on another thread waits for the main thread to write it.
    void WakeUpIdle() override;

    LogPump &logPump() { return pump; }
    const wxFileName &executable() const { return exeFileName; }

private:
    // The daemon does not own the lock file its parent created (the parent
    // removes it when it exits): it lets go of its inherited copy unused.
    void AbandonInstanceLock();

    // Created under the name "qsServer" in the framework's default place and
    // held for the life of the process; never asked about other instances.
    std::unique_ptr<wxSingleInstanceChecker> instanceChecker;
    wxFileName exeFileName;
    ServerOptions options;
    RunPlace place; // the run's working directory and pid file
    int refusal = 0; // the exit status when OnInit made no Core
    LogPump pump;
    std::unique_ptr<Core> core;
};

// The directory of the executable, as a native path with volume.
wxString executableDirectory(const wxFileName &exeFileName);
