// main.cpp - zelkserver-inspect: tells what the server would make of its plugins, without running it.
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/init.h>

#include "examine.h"
#include "file_names.h"
#include "output.h"
#include "pluginhost/load_rules.h"
#include "verdicts.h"

namespace {

constexpr double DEFAULT_TIME_LIMIT_SECONDS = 10.0;
// A Load that takes longer is broken anyway; far above, the deadline of the
// steady clock (nanoseconds in 64 bits) would overflow.
constexpr double MAX_TIME_LIMIT_SECONDS = 3600.0;
// Where an installed server keeps its plugins.
constexpr const char *INSTALLED_PLUGIN_DIRECTORY = "/usr/lib/zelkserver/plugins";

void printUsage(std::FILE *out)
{
    std::fprintf(out,
                 "usage: zelkserver-inspect [--json] [--timeout SECONDS] [FILE.so... | DIR]\n"
                 "\n"
                 "Examines zelkserver plugins as the server would load them, each library in\n"
                 "a child process of its own: whether it loads (the dynamic loader's reason\n"
                 "if not), its exports, then Load with a post function that only counts\n"
                 "posts (result, error, ID, masks, flags, time, posts), then Unload.\n"
                 "\n"
                 "  DIR        a plugin directory: its \"*.so\" files in the server's load\n"
                 "             order, with the IDs the server would refuse (the core's own\n"
                 "             ID 0x80000000, or one taken by an earlier file) and the\n"
                 "             entries it ignores\n"
                 "  FILE.so    these libraries, in the order given, under the same ID rules\n"
                 "  (none)     the plugins/ directory beside this executable, else %s\n"
                 "\n"
                 "  --json              one JSON document on standard output\n"
                 "  --timeout SECONDS   time limit per library (default %g); a child still\n"
                 "                      running then is killed and reported as hung;\n"
                 "                      at most %g seconds\n"
                 "  -h, --help          this text\n"
                 "\n"
                 "Exit status: %d every library would be accepted; %d a library would be\n"
                 "skipped or refused; %d a library crashed or hung (the server would go\n"
                 "down or stall); %d bad command line, or the directory cannot be read.\n",
                 INSTALLED_PLUGIN_DIRECTORY, DEFAULT_TIME_LIMIT_SECONDS, MAX_TIME_LIMIT_SECONDS, EXIT_ALL_ACCEPTED, EXIT_REFUSED,
                 EXIT_CRASHED, EXIT_BAD_USAGE);
}

struct Options {
    bool json = false;
    double timeLimitSeconds = DEFAULT_TIME_LIMIT_SECONDS;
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

bool isDirectory(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The plugins/ beside this executable, else the installed one; empty if neither exists.
std::string defaultDirectory()
{
    char self[PATH_MAX];
    if (realpath("/proc/self/exe", self) != nullptr) {
        const std::string beside = toFileName(pluginDirectoryBeside(wxFileName::FileName(fromFileName(self))));
        if (isDirectory(beside))
            return beside;
    }
    return isDirectory(INSTALLED_PLUGIN_DIRECTORY) ? INSTALLED_PLUGIN_DIRECTORY : std::string();
}

// The last part of a path as given, byte for byte.
std::string baseName(const std::string &given)
{
    const std::size_t slash = given.rfind('/');
    return slash == std::string::npos ? given : given.substr(slash + 1);
}

// A file name the dynamic loader takes as a path, not a name to search for.
std::string asPath(const std::string &given)
{
    return given.find('/') == std::string::npos ? "./" + given : given;
}

std::chrono::milliseconds limitOf(const Options &options)
{
    return std::chrono::milliseconds(std::llround(options.timeLimitSeconds * 1000.0));
}

// Examines the directory's plugin files in the order the server loads them.
bool inspectDirectory(const std::string &directory, const Options &options, Inspection &inspection)
{
    inspection.directory = directory;
    const wxString listed = fromFileName(directory);
    std::vector<wxString> names;
    if (!forEachPluginFile(listed, [&](const wxString &name) { names.push_back(name); }))
        return false;
    for (const auto &name : names)
        inspection.libraries.push_back(
            examineLibrary(toFileName(name), toFileName(listed + "/" + name), limitOf(options)));
    listIgnored(inspection);
    return true;
}

void inspectFiles(const Options &options, Inspection &inspection)
{
    for (const auto &given : options.paths)
        inspection.libraries.push_back(
            examineLibrary(baseName(given), asPath(given), limitOf(options)));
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
    if (options.paths.size() == 1 && isDirectory(options.paths[0])) {
        if (!inspectDirectory(options.paths[0], options, inspection)) {
            std::fprintf(stderr, "zelkserver-inspect: cannot read the directory %s\n", options.paths[0].c_str());
            return EXIT_BAD_USAGE;
        }
    } else if (options.paths.empty()) {
        const std::string directory = defaultDirectory();
        if (directory.empty() || !inspectDirectory(directory, options, inspection)) {
            std::fprintf(stderr, "zelkserver-inspect: no plugin directory: neither plugins/ beside %s nor %s\n",
                         argv[0], INSTALLED_PLUGIN_DIRECTORY);
            return EXIT_BAD_USAGE;
        }
    } else {
        for (const auto &given : options.paths)
            if (isDirectory(given)) {
                std::fprintf(stderr, "zelkserver-inspect: give one directory, or library files: %s\n", given.c_str());
                return EXIT_BAD_USAGE;
            }
        inspectFiles(options, inspection);
    }

    decideVerdicts(inspection);
    if (options.json)
        printJson(inspection, stdout);
    else
        printReadable(inspection, stdout);
    return exitStatusOf(inspection);
}
