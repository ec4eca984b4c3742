// test_inspect.cpp - the real zelkserver-inspect run on fixture plugins with one fault each.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/server_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The whole run is bounded by this; a hung child is killed well before.
constexpr int RUN_LIMIT_MS = 60000;

std::string fixture(const std::string &name)
{
    return std::string(INSPECT_FIXTURE_DIR) + "/" + name;
}

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/zelkserver-inspect-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    const std::string &path() const { return root; }
    void copy(const std::string &from, const std::string &as) const { fs::copy_file(from, root + "/" + as); }
    void write(const std::string &name, const std::string &text) const { std::ofstream(root + "/" + name) << text; }

private:
    std::string root;
};

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun runTool(const std::vector<std::string> &args, const std::string &program = INSPECT_TOOL_PATH,
                const std::vector<int> &ignoredSignals = {})
{
    LaunchOptions options;
    options.ignoredSignals = ignoredSignals;
    options.program = program;
    options.argv0 = program;
    options.args = args;
    options.cwd = "/";
    // A sanitizer build of the tool runs under the settings the suite runs under.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            options.environment.push_back(std::string(name) + "=" + value);
    Launched tool(options);
    const int status = tool.wait(RUN_LIMIT_MS);
    return {status, tool.out(), tool.err()};
}

nlohmann::json runJson(const std::vector<std::string> &args, int &status)
{
    std::vector<std::string> withJson = {"--json"};
    withJson.insert(withJson.end(), args.begin(), args.end());
    const ToolRun run = runTool(withJson);
    status = run.status;
    return nlohmann::json::parse(run.out); // throws, failing the test, when it is not JSON
}

const nlohmann::json &libraryNamed(const nlohmann::json &document, const std::string &file)
{
    for (const auto &library : document["libraries"])
        if (library["file"] == file)
            return library;
    static const nlohmann::json none;
    ADD_FAILURE() << "no report for " << file;
    return none;
}

} // namespace

TEST(Inspect, ShowsTheBusMonitor)
{
    const ToolRun run = runTool({BUSMONITOR_PATH});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const char *expected : {"busmonitor.so\n", "exports      Load Write IOCTL", "ID           0x00070000 (458752)",
                                 "masks 0-8    0xFFFFFFFF", "acceptsRead no, acceptsWrite yes, startIoctlThread no",
                                 "description  Bus monitor 1.0.0 (MIT): Prints every message it "
                                 "is given to standard error <file:///usr/share/doc/zelkserver/plugin-guide.md>\n",
                                 "verdict      accepted", "   1  0x00070000  busmonitor.so"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;

    int status = -1;
    const nlohmann::json document = runJson({BUSMONITOR_PATH}, status);
    const nlohmann::json &description = libraryNamed(document, "busmonitor.so")["description"];
    EXPECT_EQ(description["name"], "Bus monitor");
    EXPECT_EQ(description["version"], "1.0.0");
    EXPECT_EQ(description["summary"], "Prints every message it is given to standard error");
    EXPECT_EQ(description["licence"], "MIT");
    EXPECT_EQ(description["url"], "file:///usr/share/doc/zelkserver/plugin-guide.md");
    EXPECT_TRUE(libraryNamed(runJson({fixture("good.so")}, status), "good.so")["description"].is_null())
        << "a plugin without one";
}

// One library per run: what is reported, and the exit status.
TEST(Inspect, ReportsEachFaultWithItsExitStatus)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{fixture("good.so")}, 0,
         {"Load         result 0, error 0,", ", 2 posts\n", "Unload       result 0, 1 posts after Load",
          "log          warning: fixture good loaded", "verdict      accepted"}},
        // The tool provides the server's statistics calls (an empty server)
        // and its health call.
        {{fixture("statistics.so")}, 0,
         {"log          info: statistics 0 rows 0 delivered 0, row 0 0 attributed 0, row 1 -1\n",
          "log          info: health failed: no disk here\n", "verdict      accepted"}},
        {{fixture("unresolved.so")}, 1, {"not a loadable library", "undefined symbol: zelk_inspect_missing"}},
        {{fixture("no_load.so")}, 1, {"exports      Unload Write", "skipped: no Load export"}},
        {{fixture("load_error.so")}, 1, {"refused: Load returned 0 error 5"}},
        {{fixture("coreid.so")}, 1, {"ID           0x80000000 (2147483648)", "refused: ID 0x80000000 is the core's own"}},
        {{fixture("crash_load.so")}, 2, {"crashed in Load: signal 11 (SIGSEGV)"}},
        {{fixture("crash_unload.so")}, 2, {"Load         result 0", "crashed in Unload: signal 11 (SIGSEGV)"}},
        {{"--timeout", "0.5", fixture("hang.so")}, 2,
         {"time limit 0.5 s", "hung in Load: killed after the time limit"}},
        // The tool survives a crash and goes on with the next library.
        {{fixture("crash_load.so"), fixture("good.so")}, 2,
         {"crashed in Load", "good.so\n", "log          warning: fixture good loaded"}},
        // Files given are taken in the order given, under the same ID rules.
        {{fixture("good.so"), fixture("twin.so")}, 1, {"refused: ID 0x00110000 already loaded from good.so"}},
        {{fixture("good.so"), fixture("front.so")}, 0, {"   1  0x00060000  front.so\n   2  0x00110000  good.so\n"}},
    };
    for (const auto &c : cases) {
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back() << "\n" << run.out << run.err;
        for (const auto &expected : c.expected)
            EXPECT_NE(run.out.find(expected), std::string::npos) << "missing \"" << expected << "\"\n" << run.out;
    }
}

// A directory: the server's load order, the refused IDs and the files it does not take.
TEST(Inspect, DirectoryShowsWhatTheServerWouldDo)
{
    TempDir plugins;
    for (const char *name : {"good.so", "twin.so", "front.so", "coreid.so", "no_load.so"})
        plugins.copy(fixture(name), name);
    plugins.write("notes.so", "not a library\n");
    plugins.copy(fixture("good.so"), ".hidden.so");
    plugins.copy(fixture("good.so"), "z.so.1");
    fs::create_directory(plugins.path() + "/sub.so");

    int status = -1;
    const nlohmann::json document = runJson({plugins.path()}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(document["exitStatus"], 1);
    EXPECT_EQ(document["directory"], plugins.path());
    ASSERT_EQ(document["libraries"].size(), 6u) << document.dump(2);

    // Which of the two with one ID wins depends on the listing order; exactly
    // one does, and the other names it.
    const auto &good = libraryNamed(document, "good.so");
    const auto &twin = libraryNamed(document, "twin.so");
    const bool goodWins = good["verdict"] == "accepted";
    const auto &winner = goodWins ? good : twin;
    const auto &loser = goodWins ? twin : good;
    EXPECT_EQ(winner["verdict"], "accepted");
    EXPECT_EQ(loser["verdict"], "id-taken");
    EXPECT_EQ(loser["heldBy"], winner["file"]);
    EXPECT_EQ(good["load"]["idHex"], "0x00110000");
    EXPECT_EQ(good["load"]["id"], 0x00110000u);
    EXPECT_EQ(good["load"]["posts"], 2);
    EXPECT_EQ(good["unload"]["posts"], 1);
    EXPECT_EQ(good["load"]["acceptsWrite"], true);
    EXPECT_EQ(good["load"]["masks"][2], "0x00000010");
    ASSERT_EQ(good["log"].size(), 1u);
    EXPECT_EQ(good["log"][0]["text"], "fixture good loaded");
    EXPECT_EQ(good["log"][0]["level"], "warning");

    EXPECT_EQ(libraryNamed(document, "coreid.so")["verdict"], "core-id");
    EXPECT_EQ(libraryNamed(document, "no_load.so")["verdict"], "no-load-export");
    EXPECT_EQ(libraryNamed(document, "notes.so")["verdict"], "not-a-library");
    EXPECT_FALSE(libraryNamed(document, "notes.so")["openError"].get<std::string>().empty());

    // The 0x00060000 plugin comes first whatever the listing order.
    const std::vector<std::string> table = document["tableOrder"];
    EXPECT_EQ(table, (std::vector<std::string>{"front.so", winner["file"]}));

    std::set<std::string> ignored;
    for (const auto &entry : document["ignored"])
        ignored.insert(entry["file"]);
    EXPECT_EQ(ignored, (std::set<std::string>{".hidden.so", "sub.so", "z.so.1"}));

    // The readable view flags the same two.
    const ToolRun readable = runTool({plugins.path()});
    EXPECT_EQ(readable.status, 1);
    EXPECT_NE(readable.out.find("refused: ID 0x00110000 already loaded from " + winner["file"].get<std::string>()),
              std::string::npos)
        << readable.out;
    EXPECT_NE(readable.out.find("coreid.so: refused: ID 0x80000000 is the core's own"), std::string::npos)
        << readable.out;
}

// Without arguments: the plugins/ directory beside the tool's own executable.
TEST(Inspect, DefaultsToThePluginsBesideItself)
{
    TempDir home;
    home.copy(INSPECT_TOOL_PATH, "zelkserver-inspect");
    fs::permissions(home.path() + "/zelkserver-inspect", fs::perms::owner_all);
    fs::create_directory(home.path() + "/plugins");
    fs::copy_file(fixture("front.so"), home.path() + "/plugins/front.so");

    const ToolRun run = runTool({}, home.path() + "/zelkserver-inspect");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("plugin directory " + home.path() + "/plugins\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("   1  0x00060000  front.so"), std::string::npos) << run.out;
}

TEST(Inspect, HelpAndBadCommandLines)
{
    const ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--timeout SECONDS"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("(default 10)"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit status: 0"), std::string::npos) << help.out;

    TempDir empty;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--timeout", "0"}, {"--timeout", "soon"}, {"--bogus"}, {empty.path(), empty.path()}}) {
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 3) << args[0];
        EXPECT_NE(run.err.find("zelkserver-inspect"), std::string::npos) << run.err;
    }

    // A time limit is a positive number of seconds up to an hour: more would
    // overflow the deadline (1e10 did, and judged a good plugin hung).
    EXPECT_NE(help.out.find("at most 3600"), std::string::npos) << help.out;
    for (const char *limit : {"1e10", "3600.5", "nan", "inf", "-inf", "-1", "1e400"}) {
        const ToolRun run = runTool({"--timeout", limit, fixture("good.so")});
        EXPECT_EQ(run.status, 3) << limit << "\n" << run.out;
        EXPECT_NE(run.err.find("--timeout wants a positive number of seconds up to 3600"), std::string::npos)
            << limit << "\n" << run.err;
    }
    const ToolRun longest = runTool({"--timeout", "3600", fixture("good.so")});
    EXPECT_EQ(longest.status, 0) << longest.out << longest.err;
    EXPECT_NE(longest.out.find("time limit 3600 s"), std::string::npos) << longest.out;

    // An empty directory holds nothing to refuse.
    int status = -1;
    const nlohmann::json document = runJson({empty.path()}, status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(document["libraries"].empty());
}

// Log lines and file names are bytes, not always UTF-8: the JSON document
// still comes out, with each invalid byte of a log line or path replaced and
// a file name shown as the server shows it (each such byte as \xNN).
TEST(Inspect, JsonReplacesBytesThatAreNotUtf8)
{
    const std::string replaced = "\xEF\xBF\xBD"; // U+FFFD
    TempDir given;
    const std::string oddName = "b\xff" "d.so";
    given.copy(fixture("bad_utf8.so"), oddName);
    int status = -1;
    const nlohmann::json files = runJson({given.path() + "/" + oddName}, status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(files["libraries"].size(), 1u);
    const auto &library = files["libraries"][0];
    EXPECT_EQ(library["file"], "b\\xFFd.so");
    EXPECT_EQ(library["path"], given.path() + "/b" + replaced + "d.so");
    EXPECT_EQ(library["verdict"], "accepted");
    ASSERT_EQ(library["log"].size(), 1u);
    EXPECT_EQ(library["log"][0]["text"], "bytes " + replaced + replaced + " end");

    // A name outside ASCII in a directory is taken as the server opens it.
    TempDir plugins;
    plugins.copy(fixture("good.so"), "\xC3\xA9.so");
    const nlohmann::json directory = runJson({plugins.path()}, status);
    EXPECT_EQ(status, 0) << directory.dump(2);
    EXPECT_EQ(libraryNamed(directory, "\xC3\xA9.so")["verdict"], "accepted");

    // A name that is no UTF-8 in a directory is opened by its bytes (it was
    // once converted first, and never found).
    TempDir odd;
    odd.copy(fixture("good.so"), "bad\xff\xfe.so");
    const nlohmann::json listed = runJson({odd.path()}, status);
    EXPECT_EQ(status, 0) << listed.dump(2);
    EXPECT_EQ(libraryNamed(listed, "bad\\xFF\\xFE.so")["verdict"], "accepted") << listed.dump(2);
}

// Some supervisors start programs with SIGCHLD ignored, which would let the
// kernel reap each child before the tool learns how it ended.
TEST(Inspect, WorksWhenStartedWithSigchldIgnored)
{
    const ToolRun run = runTool({"--timeout", "5", fixture("good.so"), fixture("crash_load.so")}, INSPECT_TOOL_PATH, {SIGCHLD});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("good.so\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("verdict      accepted"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("crashed in Load: signal 11 (SIGSEGV)"), std::string::npos) << run.out;
}

// A process the plugin forks in Load is ended with the examination, whether
// Load returned or the child was killed for hanging.
TEST(Inspect, EndsWhatThePluginForked)
{
    for (const char *name : {"forks.so", "forks_hang.so"}) {
        int status = -1;
        const nlohmann::json document = runJson({"--timeout", "1", fixture(name)}, status);
        const auto &log = libraryNamed(document, name)["log"];
        ASSERT_EQ(log.size(), 1u) << document.dump(2);
        int helper = 0;
        ASSERT_EQ(std::sscanf(log[0]["text"].get<std::string>().c_str(), "forked %d", &helper), 1);
        ASSERT_GT(helper, 0);
        // SIGKILL is delivered at once, but the exit may still be on its way.
        EXPECT_TRUE(waitUntil([&] { return !processAlive(helper); }, 10000)) << name << ": pid " << helper;
        if (processAlive(helper))
            kill(helper, SIGKILL);
    }

    // The tool stopped by SIGTERM while a child hangs ends the child's group
    // as well: the child and the helper it forked.
    LaunchOptions options;
    options.program = options.argv0 = INSPECT_TOOL_PATH;
    options.args = {"--timeout", "60", fixture("forks_hang.so")};
    options.cwd = "/";
    Launched tool(options);
    std::vector<pid_t> group; // the examining child, then the helper
    ASSERT_TRUE(waitUntil(
        [&] {
            group.clear();
            for (pid_t parent = tool.pid(); group.size() < 2;) {
                std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
                pid_t first = 0;
                if (!(children >> first))
                    break;
                group.push_back(first);
                parent = first;
            }
            return group.size() == 2;
        },
        20000));
    kill(tool.pid(), SIGTERM);
    EXPECT_EQ(tool.wait(20000), -1); // ended by the signal, not by itself
    for (pid_t pid : group) {
        EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 10000)) << "pid " << pid;
        if (processAlive(pid))
            kill(pid, SIGKILL);
    }
}

// A plugin that logs from 8 threads or writes into the tool's pipe without
// newlines: the tool keeps the first lines up to its limits (1000 lines, 256
// KiB), counts the rest and says so, readable and in JSON.
TEST(Inspect, KeepsABoundedLogAndSaysWhatWasCut)
{
    // Short lines reach the line limit first, long ones the byte limit.
    struct Case {
        const char *file;
        bool cutByLines;
    };
    const std::size_t lines = 8 * 2000;
    for (const Case &c : {Case{"flood.so", true}, Case{"flood_long.so", false}}) {
        int status = -1;
        const nlohmann::json document = runJson({fixture(c.file)}, status);
        EXPECT_EQ(status, 0) << c.file;
        const auto &library = libraryNamed(document, c.file);
        EXPECT_EQ(library["verdict"], "accepted") << c.file;
        const auto &log = library["log"];
        ASSERT_FALSE(log.empty()) << c.file;
        std::size_t keptBytes = 0;
        for (const auto &line : log)
            keptBytes += line["text"].get<std::string>().size();
        EXPECT_LE(log.size(), 1000u) << c.file;
        EXPECT_LE(keptBytes, 256u * 1024u) << c.file;
        if (c.cutByLines)
            EXPECT_EQ(log.size(), 1000u) << c.file;
        else // the next line would have gone over the bytes
            EXPECT_GT(keptBytes + log[0]["text"].get<std::string>().size(), 256u * 1024u) << c.file;
        ASSERT_TRUE(library["logCut"].is_object()) << c.file;
        EXPECT_EQ(library["logCut"]["lines"].get<std::size_t>() + log.size(), lines) << c.file;
        // The megabyte without a newline is one stray line, not kept.
        ASSERT_TRUE(library["stray"].is_object()) << c.file;
        EXPECT_EQ(library["stray"]["lines"], 1) << c.file;
        EXPECT_GE(library["stray"]["bytes"].get<std::size_t>(), std::size_t(1) << 20) << c.file;

        const ToolRun readable = runTool({fixture(c.file)});
        EXPECT_NE(readable.out.find("log          cut: " + std::to_string(lines - log.size()) + " more lines"),
                  std::string::npos)
            << readable.out.substr(readable.out.size() - 2000);
        EXPECT_NE(readable.out.find("stray        1 line (1048576 bytes) in the report channel, no record of the tool: ignored"),
                  std::string::npos)
            << c.file;
    }

    // Logging without end: the child is killed at the time limit with its
    // log still bounded.
    int status = -1;
    const nlohmann::json endless = runJson({"--timeout", "1", fixture("flood_forever.so")}, status);
    EXPECT_EQ(status, 2);
    const auto &library = libraryNamed(endless, "flood_forever.so");
    EXPECT_EQ(library["verdict"], "hung");
    EXPECT_LE(library["log"].size(), 1000u);
    EXPECT_TRUE(library["logCut"].is_object());
}

// A library whose constructor writes the records of an accepted plugin into
// the tool's pipe and exits is not taken for accepted: the lines carry a
// token of the right length that is not the channel's, and the child ended
// while the library was being opened.
TEST(Inspect, ForgedRecordsAreNotBelieved)
{
    int status = -1;
    const nlohmann::json document = runJson({fixture("forger.so")}, status);
    EXPECT_EQ(status, 2) << document.dump(2);
    const auto &library = libraryNamed(document, "forger.so");
    EXPECT_EQ(library["verdict"], "crashed");
    EXPECT_EQ(library["reason"],
              "exited while the dynamic loader opened the library (its constructors) with status 0");
    EXPECT_TRUE(library["load"].is_null());
    ASSERT_TRUE(library["stray"].is_object()) << library.dump(2);
    EXPECT_EQ(library["stray"]["lines"], 5);
}

// Load runs where the server would run it: in the server's working
// directory, the parent of the plugin directory, or the one --home names
// (whose plugins/ is then the default directory).
TEST(Inspect, RunsLoadInTheServersWorkingDirectory)
{
    TempDir home, other, empty;
    fs::create_directory(home.path() + "/plugins");
    fs::create_directory(other.path() + "/plugins");
    home.copy(fixture("cwd.so"), "plugins/cwd.so");
    other.copy(fixture("cwd.so"), "plugins/cwd.so");
    const std::string homeDir = fs::canonical(home.path()), otherDir = fs::canonical(other.path());
    const std::string plugins = homeDir + "/plugins";

    struct Case {
        std::vector<std::string> args;
        std::string workingDirectory;
        bool common; // one working directory for the whole inspection
    };
    const std::vector<Case> cases = {
        {{plugins}, homeDir, true},
        {{plugins + "/"}, homeDir, true},
        {{plugins.substr(1)}, homeDir, true}, // relative to the tool's own working directory, "/"
        {{plugins + "/cwd.so"}, homeDir, false},
        {{plugins.substr(1) + "/cwd.so"}, homeDir, false},
        {{"--home", otherDir, plugins + "/cwd.so"}, otherDir, true},
        {{"--home", otherDir, plugins}, otherDir, true},
        {{"--home", otherDir}, otherDir, true},
    };
    for (const auto &c : cases) {
        int status = -1;
        const nlohmann::json document = runJson(c.args, status);
        EXPECT_EQ(status, 0) << c.args.back() << "\n" << document.dump(2);
        const auto &library = libraryNamed(document, "cwd.so");
        ASSERT_EQ(library["log"].size(), 1u) << document.dump(2);
        EXPECT_EQ(library["log"][0]["text"], "cwd " + c.workingDirectory) << c.args.back();
        EXPECT_EQ(library["workingDirectory"], c.workingDirectory) << c.args.back();
        if (c.common)
            EXPECT_EQ(document["workingDirectory"], c.workingDirectory) << c.args.back();
        else
            EXPECT_TRUE(document["workingDirectory"].is_null()) << c.args.back();
    }
    const ToolRun readable = runTool({"--home", otherDir});
    EXPECT_EQ(readable.status, 0) << readable.err;
    EXPECT_NE(readable.out.find("plugin directory " + otherDir + "/plugins\nworking directory " + otherDir + "\n"),
              std::string::npos)
        << readable.out;
    const ToolRun files = runTool({plugins + "/cwd.so"});
    EXPECT_NE(files.out.find("  workdir      " + homeDir + "\n"), std::string::npos) << files.out;

    // A home that is not a directory, or one without plugins/ when no
    // directory is given, is a bad command line.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--home", homeDir + "/missing"}, {"--home", plugins + "/cwd.so"}, {"--home", empty.path()}}) {
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 3) << args.back() << "\n" << run.out;
        EXPECT_NE(run.err.find("zelkserver-inspect: "), std::string::npos) << run.err;
    }
}

// A plugin the server's quarantine keeps out (its state in the working
// directory names the file as it is) gets the "quarantined" verdict with the
// record; the same file changed would load again.
TEST(Inspect, ShowsAQuarantinedPluginWithItsRecord)
{
    TempDir home;
    fs::create_directory(home.path() + "/plugins");
    home.copy(fixture("good.so"), "plugins/good.so");
    home.write("quarantine.state",
               quarantineRecord("quarantined 1798950000 SIGSEGV Open 1", home.path() + "/plugins/good.so"));

    int status = -1;
    const nlohmann::json document = runJson({home.path() + "/plugins"}, status);
    EXPECT_EQ(status, 1);
    const auto &good = libraryNamed(document, "good.so");
    EXPECT_EQ(good["verdict"], "quarantined");
    EXPECT_EQ(good["quarantine"]["entryPoint"], "Open");
    EXPECT_EQ(good["quarantine"]["signal"], "SIGSEGV");
    EXPECT_EQ(good["quarantine"]["crashes"], 1);
    EXPECT_EQ(good["quarantine"]["time"], 1798950000);
    EXPECT_TRUE(document["tableOrder"].empty()) << "it takes no place in the table";
    const ToolRun readable = runTool({home.path() + "/plugins"});
    EXPECT_NE(readable.out.find("good.so: quarantined: it crashed the server in Open (SIGSEGV) at 2027-01-03 04:20:00 UTC"),
              std::string::npos)
        << readable.out;

    home.write("quarantine.state", "quarantined 1798950000 SIGSEGV Open 1 1 1 good.so\n");
    EXPECT_EQ(libraryNamed(runJson({home.path() + "/plugins"}, status), "good.so")["verdict"], "accepted");
}
