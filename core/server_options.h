// server_options.h - everything the server can be told from outside, with its
// defaults: the one place where its timings are set.
//
// The application fills one ServerOptions from the command line and hands it
// to the Core, which gives each part the values it needs when it makes it.
// Nothing changes them afterwards.
#pragma once

#include <chrono>
#include <string>

#include <wx/string.h>

// One run of the process, as the command line chose it.
enum class RunMode {
    Daemon,     // no switch: fork a daemon, log to syslog
    Debug,      // -d / --debug: in the foreground until a key
    Foreground, // -f / --foreground: in the foreground until a stop signal
    Version,    // --version: print the package version and exit
    ClearQuarantine, // --clear-quarantine [FILE]: let quarantined plugins load again, and exit
};

struct ServerOptions {
    // The run (app/): which one, and where. Paths are made absolute against
    // the directory the process was started in (the runs change
    // directories); empty means the default.
    RunMode mode = RunMode::Daemon;
    wxString pidFile;   // --pid-file: the daemon's or service run's pid file
    wxString home;      // --home: the working directory (core.xml, plugins/)
    wxString pluginDir; // --plugin-dir: the plugins, the working directory kept
    wxString clearQuarantine; // --clear-quarantine FILE: that plugin file ("" for every one)

    // The throttling setting's file; relative, so in the working directory
    // (the executable's directory).
    std::string settingsFile = "core.xml";
    // The quarantine's state file beside it (crash/quarantine.h); "" for
    // none, as for a core a test makes. The server's runs set it.
    std::string quarantineFile;
    // --verbose: debug lines of plugins (zelkserver_log with ZELK_LOG_DEBUG)
    // are logged.
    bool verbose = false;

    // Supervision: the scheduler thread's cycle (clock, memory and watchdog
    // looks).
    std::chrono::milliseconds schedulerCycle{100};
    // Watchdog: a delivery call this long inside is warned about, then again
    // at each doubling.
    std::chrono::seconds hangThreshold{5};
    // A reply held up this long by the previous reply of its request names
    // who holds that reply.
    std::chrono::milliseconds blockedReplyAfter{5000};
    // Stop: what the stop waits for is said this often.
    std::chrono::seconds stopReportEvery{5};
    // Stop: --stop-timeout; once the stop has waited this long for the
    // delivery thread, what is still queued is dropped (0: no limit).
    std::chrono::milliseconds stopTimeout{0};
    // Stop: the look at a stopping thread's finished flag.
    std::chrono::milliseconds stopPoll{100};
    // Stop: how long a plugin's call threads get to return before its Unload
    // (one period for the whole pass); a call still inside after that leaves
    // the library loaded.
    std::chrono::milliseconds callGracePeriod{5000};
    // Stop: after its Unload, how long a plugin's calls get to return.
    std::chrono::milliseconds unloadSettle{200};
    // Teardown: how long the core waits for posts still inside it.
    std::chrono::milliseconds postsGracePeriod{5000};
    // Delivery (--delivery-spin): after a round the delivery thread spins
    // at most this long for the next post before it sleeps, and only while
    // at least 7 of its last 8 waits were answered within that time; posts
    // further apart (frames at tens a second, even a few thousand a second
    // from many cameras) find it asleep and cost no spinning. A kernel wake-up
    // costs tens of microseconds, so a steady stream is delivered without
    // one. 0: it always sleeps at once.
    std::chrono::microseconds deliveryLook{250};
    static constexpr long MAX_DELIVERY_SPIN_US = 1000000;
};
