// test_inspect.cpp - the real zelkserver-inspect run on fixture plugins with one fault each.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/server_process.h"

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

ToolRun runTool(const std::vector<std::string> &args, const std::string &program = INSPECT_TOOL_PATH)
{
    LaunchOptions options;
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
                                 "description  Bus monitor 1.0.0 (LicenseRef-proprietary): Prints every message it "
                                 "is given to standard error <file:///usr/share/doc/zelkserver/plugin-guide.md>\n",
                                 "verdict      accepted", "   1  0x00070000  busmonitor.so"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;

    int status = -1;
    const nlohmann::json document = runJson({BUSMONITOR_PATH}, status);
    const nlohmann::json &description = libraryNamed(document, "busmonitor.so")["description"];
    EXPECT_EQ(description["name"], "Bus monitor");
    EXPECT_EQ(description["version"], "1.0.0");
    EXPECT_EQ(description["summary"], "Prints every message it is given to standard error");
    EXPECT_EQ(description["licence"], "LicenseRef-proprietary");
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
        // The tool provides the server's statistics calls: an empty server.
        {{fixture("statistics.so")}, 0,
         {"log          info: statistics 0 rows 0 delivered 0, row 0 0 attributed 0, row 1 -1\n",
          "verdict      accepted"}},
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

    // An empty directory holds nothing to refuse.
    int status = -1;
    const nlohmann::json document = runJson({empty.path()}, status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(document["libraries"].empty());
}
