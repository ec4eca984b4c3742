// main.cpp - zelkserver-inspect: tells what the server would make of its plugins, without running it.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <wx/init.h>

#include "examine.h"
#include "file_names.h"
#include "locations.h"
#include "output.h"
#include "plugin_rules/load_rules.h"
#include "text/control_bytes.h"
#include "verdicts.h"

namespace {

constexpr double DEFAULT_TIME_LIMIT_SECONDS = 10.0;
// A Load that takes longer is broken anyway; far above, the deadline of the
// steady clock (nanoseconds in 64 bits) would overflow.
constexpr double MAX_TIME_LIMIT_SECONDS = 3600.0;

void printUsage(std::FILE *out)
{
    std::fprintf(out,
                 "usage: zelkserver-inspect [--json] [--timeout SECONDS] [--home DIR] [FILE.so... | DIR]\n"
                 "\n"
                 "Examines zelkserver plugins as the server would load them, each library in\n"
                 "a child process of its own: whether it loads (the dynamic loader's reason\n"
                 "if not), its exports, then Load with a post function that only counts\n"
                 "posts (result, error, ID, masks, flags, time, posts), then Unload.\n"
                 "Each child runs in the directory that would be the server's working\n"
                 "directory: the parent of the plugin directory (for files, of their\n"
                 "directory), or the one --home names.\n"
                 "\n"
                 "  DIR        a plugin directory: its \"*.so\" files in the server's load\n"
                 "             order, with the IDs the server would refuse (the core's own\n"
                 "             ID 0x80000000, or one taken by an earlier file) and the\n"
                 "             entries it ignores\n"
                 "  FILE.so    these libraries, in the order given, under the same ID rules\n"
                 "  (none)     the plugins/ directory of --home, else the one beside this\n"
                 "             executable, else %s\n"
                 "\n"
                 "  --json              one JSON document on standard output\n"
                 "  --home DIR          the server's working directory: Load runs there, and\n"
                 "                      its plugins/ is the default directory\n"
                 "  --timeout SECONDS   time limit per library (default %g); a child still\n"
                 "                      running then is killed and reported as hung;\n"
                 "                      at most %g seconds\n"
                 "  -h, --help          this text\n"
                 "\n"
                 "Exit status: %d every library would be accepted; %d a library would be\n"
                 "skipped or refused; %d a library crashed or hung (the server would go\n"
                 "down or stall); %d bad command line, the directory cannot be read or a\n"
                 "working directory cannot be entered.\n",
                 INSTALLED_PLUGIN_DIRECTORY, DEFAULT_TIME_LIMIT_SECONDS, MAX_TIME_LIMIT_SECONDS, EXIT_ALL_ACCEPTED, EXIT_REFUSED,
                 EXIT_CRASHED, EXIT_BAD_USAGE);
}

struct Options {
    bool json = false;
    double timeLimitSeconds = DEFAULT_TIME_LIMIT_SECONDS;
    std::string home; // absolute; empty unless --home was given
    std::vector<std::string> paths;
};

// A number of seconds above 0 and at most the maximum; NaN and the
// infinities fail both comparisons or the second.
bool parseTimeLimit(const char *text, double &seconds)
{
    char *end = nullptr;
    seconds = std::strtod(text, &end);
    return end != text && *end == '\0' && seconds > 0 && seconds <= MAX_TIME_LIMIT_SECONDS;
}

// False after printing why the command line is not understood.
bool parseOptions(int argc, char **argv, Options &options, bool &help)
{
    static const option longOptions[] = {{"json", no_argument, nullptr, 'j'},
                                         {"timeout", required_argument, nullptr, 't'},
                                         {"home", required_argument, nullptr, 'H'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    for (int option; (option = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1;) {
        switch (option) {
        case 'j':
            options.json = true;
            break;
        case 't':
            if (!parseTimeLimit(optarg, options.timeLimitSeconds)) {
                std::fprintf(stderr,
                             "zelkserver-inspect: --timeout wants a positive number of seconds up to %g, not \"%s\"\n",
                             MAX_TIME_LIMIT_SECONDS, optarg);
                return false;
            }
            break;
        case 'H':
            if (!isDirectory(optarg)) {
                std::fprintf(stderr, "zelkserver-inspect: --home wants a directory, not \"%s\"\n", optarg);
                return false;
            }
            options.home = absoluteDirectory(optarg);
            break;
        case 'h':
            help = true;
            return true;
        default:
            return false;
        }
    }
    for (int index = optind; index < argc; ++index)
        options.paths.push_back(argv[index]);
    return true;
}

// The last part of a path as given, byte for byte.
std::string baseName(const std::string &given)
{
    const std::size_t slash = given.rfind('/');
    return slash == std::string::npos ? given : given.substr(slash + 1);
}

std::chrono::milliseconds limitOf(const Options &options)
{
    return std::chrono::milliseconds(std::llround(options.timeLimitSeconds * 1000.0));
}

// Examines the directory's plugin files in the order the server loads them,
// each with its Load run in home.
bool inspectDirectory(const std::string &given, const std::string &home, const Options &options,
                      Inspection &inspection)
{
    const std::string directory = absoluteDirectory(given);
    inspection.directory = directory;
    inspection.workingDirectory = home;
    std::vector<std::string> names;
    if (!forEachPluginFile(directory, [&](const std::string &name) { names.push_back(name); }))
        return false;
    // Opened by the bytes the directory gave, shown as the server shows them.
    for (const auto &name : names)
        inspection.libraries.push_back(
            examineLibrary({escapedFileName(name), directory + "/" + name, home}, limitOf(options)));
    listIgnored(inspection);
    return true;
}

// The files given, in order, each run in its own home unless --home names one.
void inspectFiles(const Options &options, Inspection &inspection)
{
    inspection.workingDirectory = options.home;
    for (const auto &given : options.paths) {
        const std::string home = options.home.empty() ? homeOfLibrary(given) : options.home;
        inspection.libraries.push_back(examineLibrary({escapedFileName(baseName(given)), absoluteFile(given), home}, limitOf(options)));
    }
}

// False after saying why when a child could not run in home.
bool enterable(const std::string &home)
{
    if (access(home.c_str(), X_OK) == 0)
        return true;
    std::fprintf(stderr, "zelkserver-inspect: cannot enter the working directory %s: %s\n", home.c_str(),
                 std::strerror(errno));
    return false;
}

// Examines the one directory given, or the default one.
int inspectOneDirectory(const std::string &directory, const Options &options, Inspection &inspection)
{
    const std::string home = options.home.empty() ? homeOfPluginDirectory(directory) : options.home;
    if (!enterable(home))
        return EXIT_BAD_USAGE;
    if (!inspectDirectory(directory, home, options, inspection)) {
        std::fprintf(stderr, "zelkserver-inspect: cannot read the directory %s\n", directory.c_str());
        return EXIT_BAD_USAGE;
    }
    return EXIT_ALL_ACCEPTED;
}

// The plugin directory when none is given: the one of --home, else the
// default; empty after saying why when there is none.
std::string directoryWhenNoneGiven(const Options &options, const char *argv0)
{
    if (!options.home.empty()) {
        const std::string directory = pluginDirectoryIn(options.home);
        if (isDirectory(directory))
            return directory;
        std::fprintf(stderr, "zelkserver-inspect: no plugin directory %s\n", directory.c_str());
        return std::string();
    }
    const std::string directory = defaultPluginDirectory();
    if (directory.empty())
        std::fprintf(stderr, "zelkserver-inspect: no plugin directory: neither plugins/ beside %s nor %s\n", argv0,
                     INSTALLED_PLUGIN_DIRECTORY);
    return directory;
}

// Examines library files given one by one.
int inspectGivenFiles(const Options &options, Inspection &inspection)
{
    for (const auto &given : options.paths) {
        if (isDirectory(given)) {
            std::fprintf(stderr, "zelkserver-inspect: give one directory, or library files: %s\n", given.c_str());
            return EXIT_BAD_USAGE;
        }
        if (!enterable(options.home.empty() ? homeOfLibrary(given) : options.home))
            return EXIT_BAD_USAGE;
    }
    inspectFiles(options, inspection);
    return EXIT_ALL_ACCEPTED;
}

} // namespace

int main(int argc, char **argv)
{
    // Started with SIGCHLD ignored (some supervisors do that), the kernel
    // would reap each child at once and its end would never be seen.
    std::signal(SIGCHLD, SIG_DFL);
    endExaminationOnStop();
    wxInitializer framework;
    Options options;
    bool help = false;
    if (!parseOptions(argc, argv, options, help)) {
        printUsage(stderr);
        return EXIT_BAD_USAGE;
    }
    if (help) {
        printUsage(stdout);
        return EXIT_ALL_ACCEPTED;
    }

    Inspection inspection;
    inspection.timeLimitSeconds = options.timeLimitSeconds;
    int refused = EXIT_ALL_ACCEPTED;
    if (options.paths.size() == 1 && isDirectory(options.paths[0])) {
        refused = inspectOneDirectory(options.paths[0], options, inspection);
    } else if (options.paths.empty()) {
        const std::string directory = directoryWhenNoneGiven(options, argv[0]);
        refused = directory.empty() ? EXIT_BAD_USAGE : inspectOneDirectory(directory, options, inspection);
    } else {
        refused = inspectGivenFiles(options, inspection);
    }
    if (refused != EXIT_ALL_ACCEPTED)
        return refused;

    decideVerdicts(inspection);
    if (options.json)
        printJson(inspection, stdout);
    else
        printReadable(inspection, stdout);
    return exitStatusOf(inspection);
}
