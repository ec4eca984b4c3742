// command_line.cpp - what the command line asks of the server process.
#include "app/command_line.h"

#include <wx/filename.h>

#include "crash/quarantine.h"

namespace {

// Declares the server's options as a table and turns a parsed command line into ServerOptions.
// describeOptions hands the table to the parser, which reads it up to the wxCMD_LINE_NONE entry;
// after parsing, readOptions looks the entries up by their long names, so a name changed here must
// change there too. The helpers between them check one option each, and return true for an option
// that was not given.
const wxCmdLineEntryDesc COMMAND_LINE[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, "f", "foreground",
     "run in the foreground for a service manager: log to standard error, read no input, stop on "
     "SIGTERM, SIGINT or SIGQUIT",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, nullptr, "pid-file",
     "pid file of the daemon (default /var/run/zelkserver.pid) or of the foreground run (none by default)",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, nullptr, "home",
     "working directory: core.xml, plugin configuration files and plugins/ (default: the executable's "
     "directory)",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, nullptr, "plugin-dir", "load the plugins from this directory instead of plugins/",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, nullptr, "delivery-spin",
     "microseconds the delivery thread spins for the next message before it sleeps, while messages come "
     "that fast (default 250, 0 to 1000000; 0: never spin)",
     wxCMD_LINE_VAL_NUMBER, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, nullptr, "stop-timeout",
     "at a stop, wait at most SECONDS for the queued messages to be delivered, then drop the rest "
     "(default: no limit)",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, nullptr, "version", "print the version and exit", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, nullptr, "clear-quarantine",
     "let the quarantined plugin FILE (or every quarantined plugin) load again at the next start, and exit",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "FILE", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

// A path given on the command line, absolute against the current directory.
wxString absolutePath(const wxString &given)
{
    // The daemon changes its working directory later, so a relative path has to be fixed now:
    // "run/z.pid" given in /srv becomes /srv/run/z.pid.
    wxFileName path(given);
    path.MakeAbsolute();
    return path.GetFullPath();
}

// The option's path made absolute ("" when not given); false when it was
// given empty.
bool pathOption(const wxCmdLineParser &parser, const char *name, wxString &path, wxString &error)
{
    wxString value;
    // Cleared before the lookup, so an option that is absent leaves "" and not an earlier value.
    path.clear();
    if (!parser.Found(name, &value))
        return true;
    // An explicit --home= is refused, because an empty path would look the same as an option not
    // given.
    if (value.empty()) {
        error = wxString::Format("--%s needs a path", name);
        return false;
    }
    path = absolutePath(value);
    return true;
}

// --delivery-spin: the delivery thread's spin limit, within its range.
bool deliverySpinOption(const wxCmdLineParser &parser, ServerOptions &options, wxString &error)
{
    long microseconds = 0;
    // Without the option, deliveryLook keeps the value it already had.
    if (!parser.Found("delivery-spin", &microseconds))
        return true;
    // Both ends are allowed: 0 passes, as does MAX_DELIVERY_SPIN_US itself, while -1 is refused.
    if (microseconds < 0 || microseconds > ServerOptions::MAX_DELIVERY_SPIN_US) {
        error = wxString::Format("--delivery-spin takes 0 to %ld microseconds, not %ld",
                                 ServerOptions::MAX_DELIVERY_SPIN_US, microseconds);
        return false;
    }
    options.deliveryLook = std::chrono::microseconds(microseconds);
    return true;
}

// --stop-timeout: whole seconds, 1 to 86400; false with a reason otherwise.
bool stopTimeoutOption(const wxCmdLineParser &parser, std::chrono::milliseconds &timeout, wxString &error)
{
    wxString value;
    if (!parser.Found("stop-timeout", &value))
        return true;
    unsigned long seconds = 0;
    // ToULong fails on trailing text such as "5s", but its strtoul rules let a leading blank or
    // sign through, so the first character must be a digit: "+5" is refused. The empty test comes
    // before value[0] is read. "90" passes and is stored as 90000 ms.
    if (!value.ToULong(&seconds) || value.empty() || !wxIsdigit(value[0]) || seconds < 1 || seconds > 86400) {
        error = wxString::Format("--stop-timeout needs whole seconds from 1 to 86400, not \"%s\"", value);
        return false;
    }
    timeout = std::chrono::seconds(seconds);
    return true;
}

} // namespace

void describeOptions(wxCmdLineParser &parser)
{
    parser.SetDesc(COMMAND_LINE);
}

// Checks the contradictions between switches first, then fills options field by field. On false,
// error holds the reason and options may be partly filled, so the caller should not use it.
bool readOptions(const wxCmdLineParser &parser, ServerOptions &options, wxString &error)
{
    const bool debug = parser.Found("debug");
    const bool foreground = parser.Found("foreground");
    if (debug && foreground) {
        error = "--debug and --foreground are two different runs: give one of them";
        return false;
    }
    const bool clear = parser.Found("clear-quarantine");
    // FILE is declared optional for every run, so the parser accepts it anywhere; only
    // --clear-quarantine has a use for it.
    if (parser.GetParamCount() > 0 && !clear) {
        error = wxString::Format("unexpected argument %s", parser.GetParam(0));
        return false;
    }
    options.clearQuarantine = parser.GetParamCount() > 0 ? parser.GetParam(0) : wxString();
    // The first match wins: --version beats --clear-quarantine, which beats --debug or
    // --foreground.
    options.mode = parser.Found("version") ? RunMode::Version
                   : clear                 ? RunMode::ClearQuarantine
                   : debug                 ? RunMode::Debug
                   : foreground            ? RunMode::Foreground
                                           : RunMode::Daemon;
    options.verbose = parser.Found("verbose");
    options.quarantineFile = crash::QUARANTINE_FILE;
    // The chain stops at the first option that fails, so error names that one and the later
    // options stay unread.
    return deliverySpinOption(parser, options, error) && pathOption(parser, "pid-file", options.pidFile, error) &&
           pathOption(parser, "home", options.home, error) &&
           pathOption(parser, "plugin-dir", options.pluginDir, error) &&
           stopTimeoutOption(parser, options.stopTimeout, error);
}
