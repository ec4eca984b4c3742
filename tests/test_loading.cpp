// test_loading.cpp - discovery, refusals, the front place and what Load sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/dir.h>

#include "core/core.h"
#include "core/bus.h"
#include "pluginhost/plugin_host.h"
#include "pluginhost/call_thread.h"
#include "plugin_rules/load_rules.h"
#include "support/test_support.h"

namespace {

// The names of plugins/ in the order a "*.so" listing returns them.
std::vector<std::string> listedOrder(const TestHome &home)
{
    std::vector<std::string> names;
    wxDir dir(home.pluginsDir());
    wxString name;
    for (bool more = dir.GetFirst(&name, "*.so", wxDIR_FILES); more; more = dir.GetNext(&name))
        names.push_back(std::string(name.mb_str()));
    return names;
}

std::vector<std::string> tableNames(Core &core)
{
    std::vector<std::string> names;
    PluginTable &table = core.pluginHost().table();
    for (std::size_t i = 0; i < table.size(); ++i)
        names.push_back(std::string(table[i].fileName.utf8_str()));
    return names;
}

bool isMapped(const std::string &path)
{
    return FixturePlugin(path).attached();
}

} // namespace

TEST(Loading, RefusesFailedLoadsAndDuplicateIds)
{
    TestHome home;
    LogCapture log;
    struct Case {
        const char *name, *config, *expectedLog;
        wxLogLevel level;
    } cases[] = {
        {"a.so", "id 0x100\nloadError 5\n", "plugin a.so load returned 0 error 5", wxLOG_Error},
        {"b.so", "id 0x200\nloadResult -3\n", "plugin b.so load returned -3 error 0", wxLOG_Error},
        {"c.so", "id 0x80000000\n", "plugin c.so ID 0x80000000 already loaded", wxLOG_Warning},
    };
    std::vector<std::unique_ptr<FixturePlugin>> held;
    for (const Case &c : cases)
        held.push_back(std::make_unique<FixturePlugin>(home.addFixture(c.name, c.config), true));

    Core core(home.exeFileName());
    EXPECT_TRUE(core.LoadPlugins());
    EXPECT_TRUE(core.pluginHost().table().empty());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(log.contains(cases[i].level, cases[i].expectedLog)) << cases[i].expectedLog;
        ASSERT_EQ(held[i]->calls().size(), 1u) << cases[i].name << ": only Load is called";
    }
    // The core's ID gets a second line saying why it is refused.
    EXPECT_TRUE(log.contains(wxLOG_Warning, "plugin c.so ID 0x80000000 is the core's own ID"));
    EXPECT_EQ(log.problems().size(), std::size(cases) + 1);
}

// ID 0 is the source of a request, so a plugin with it cannot post a message
// of its own: it is accepted, with a warning that says so.
TEST(Loading, IdZeroIsAcceptedWithAWarning)
{
    TestHome home;
    LogCapture log;
    FixturePlugin zero(home.addFixture("zero.so", "id 0\nacceptsRead 1\nmask2 0xFFFFFFFF\n"), true);
    home.addFixture("one.so", "id 0x1\n");
    Core core(home.exeFileName());
    core.LoadPlugins();
    std::vector<std::string> names = tableNames(core);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one.so", "zero.so"}));
    const auto problems = log.problems();
    ASSERT_EQ(problems.size(), 1u) << "only the plugin with ID 0 is warned about";
    EXPECT_EQ(problems[0], std::make_pair(wxLogLevel(wxLOG_Warning),
                                          std::string("plugin zero.so has ID 0: every message it posts with its "
                                                      "own ID as the source is taken as a request")));
    core.ClosePlugins();
    core.UnloadPlugins();
}

TEST(Loading, SecondOfTwoEqualIdsIsRefusedAndKeptMapped)
{
    TestHome home;
    LogCapture log;
    const std::string one = home.addFixture("one.so", "id 0x00010000\nstartIoctlThread 1\n");
    const std::string two = home.addFixture("two.so", "id 0x00010000\nstartIoctlThread 1\n");
    const std::vector<std::string> order = listedOrder(home);
    ASSERT_EQ(order.size(), 2u);
    const std::string second = home.pluginsDir() + "/" + order[1];

    Core core(home.exeFileName());
    core.LoadPlugins();
    EXPECT_EQ(tableNames(core), std::vector<std::string>{order[0]});
    EXPECT_TRUE(log.contains(wxLOG_Warning, "plugin " + order[1] + " ID 0x00010000 is held by " + order[0]));
    EXPECT_TRUE(log.contains(wxLOG_Warning, "plugin " + order[1] + " ID 0x00010000 already loaded"));
    // Its Load may have started threads running its code: it stays mapped and
    // gets no other call, not even the IOCTL it asked for.
    FixturePlugin refused(second);
    ASSERT_TRUE(refused.attached());
    EXPECT_EQ(refused.calls().size(), 1u);
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_EQ(refused.calls().size(), 1u);
}

// A plugin whose Load started a worker and then failed keeps its library
// mapped under that worker, exactly like a refused duplicate.
TEST(Loading, FailedLoadThatLeftAWorkerRunningStaysMapped)
{
    TestHome home;
    LogCapture log;
    const std::string path = home.pluginsDir() + "/worker.so";
    std::filesystem::copy_file(LOAD_WORKER_PLUGIN_PATH, path);
    Core core(home.exeFileName());
    core.LoadPlugins();
    EXPECT_TRUE(core.pluginHost().table().empty());
    EXPECT_TRUE(log.contains(wxLOG_Error, "plugin worker.so load returned -1 error 0"));

    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "unmapped under its worker";
    auto release = reinterpret_cast<void (*)()>(dlsym(handle, "load_worker_release"));
    auto finished = reinterpret_cast<int (*)()>(dlsym(handle, "load_worker_finished"));
    ASSERT_TRUE(release != nullptr && finished != nullptr);
    release();
    EXPECT_TRUE(waitUntil([&] { return finished() != 0; })) << "the worker ran on to its end";
    dlclose(handle);
}

// What is not a plugin is skipped: a file the loader refuses and a library
// without Load each with a warning giving the reason (the loader's own words
// for the undefined symbol); names the listing does not offer silently.
TEST(Loading, SkipsWhatIsNotAPluginWithItsReason)
{
    TestHome home;
    LogCapture log;
    home.writeFile("plugins/notes.so", "just some notes\n");
    std::filesystem::create_directory(home.pluginsDir() + "/x.so");
    home.addFixture(".y.so", "id 0x300\n");
    home.addFixture("z.so.1", "id 0x400\n");
    std::filesystem::copy_file(NO_LOAD_PLUGIN_PATH, home.pluginsDir() + "/noload.so");
    std::filesystem::copy_file(UNDEFINED_SYMBOL_PLUGIN_PATH, home.pluginsDir() + "/undefined.so");
    const std::string failed = home.addFixture("failed.so", "loadError 1\n");
    home.addFixture("good.so", "id 0x500\n");

    Core core(home.exeFileName());
    EXPECT_TRUE(core.LoadPlugins());
    EXPECT_EQ(tableNames(core), std::vector<std::string>{"good.so"});
    EXPECT_TRUE(log.contains(wxLOG_Error, "plugin failed.so load returned 0 error 1"));
    EXPECT_TRUE(log.mentions(wxLOG_Warning, "plugin notes.so skipped: "));
    EXPECT_TRUE(log.contains(wxLOG_Warning, "plugin noload.so skipped: no Load export"));
    EXPECT_TRUE(log.mentions(wxLOG_Warning, "undefined symbol: zelk_fixture_missing_symbol"));
    EXPECT_TRUE(log.mentions(wxLOG_Warning, "plugin undefined.so skipped: "));
    EXPECT_TRUE(log.contains(wxLOG_Message, "plugin good.so ID 0x00000500 loaded, exports Load "
                                            "Unload Open Close Read Write Seek IOCTL"));
    EXPECT_EQ(log.problems().size(), 4u) << "nothing about x.so, .y.so or z.so.1";
    EXPECT_TRUE(isMapped(failed)) << "a library whose Load failed stays mapped for what it started";
    EXPECT_FALSE(isMapped(home.pluginsDir() + "/noload.so"));
    core.ClosePlugins();
    core.UnloadPlugins();
}

// A file name that is no UTF-8 was converted before the library was opened,
// and the file was never found ("skipped: " with no reason): it is opened
// by the bytes the directory gave and shown with each such byte escaped.
TEST(Loading, AFileNameThatIsNoUtf8IsOpenedByItsBytesAndShownEscaped)
{
    TestHome home;
    LogCapture log;
    home.addFixture("bad\xff\xfe.so", "id 0x300\n");
    home.addFixture("caf\xc3\xa9.so", "id 0x400\n");
    Core core(home.exeFileName());
    EXPECT_TRUE(core.LoadPlugins());
    std::vector<std::string> names = tableNames(core);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad\\xFF\\xFE.so", "caf\xc3\xa9.so"}));
    EXPECT_TRUE(log.mentions(wxLOG_Message, "plugin bad\\xFF\\xFE.so ID 0x00000300 loaded"));
    EXPECT_TRUE(log.problems().empty());
}

// The one reason the server and the inspection tool give for each entry it
// does not take, and the listing passes exactly the entries with none.
TEST(Loading, SkipReasonDecidesWhichEntriesAreListed)
{
    TestHome home;
    std::filesystem::create_directory(home.pluginsDir() + "/sub.so");
    const struct {
        const char *name;
        const char *reason; // null: taken for a plugin
    } cases[] = {
        {"good.so", nullptr},
        {".hidden.so", "hidden (name starts with a dot)"},
        {"z.so.1", "name does not end in .so"},
        {"UPPER.SO", "name does not end in .so"},
        {"notes", "name does not end in .so"},
    };
    for (const auto &entry : cases)
        home.writeFile(std::string("plugins/") + entry.name, "x\n");
    const std::string directory = home.pluginsDir();
    EXPECT_STREQ(skipReason(directory, "sub.so"), "a directory");
    std::vector<std::string> taken;
    for (const auto &entry : cases) {
        const char *reason = skipReason(directory, entry.name);
        EXPECT_STREQ(reason, entry.reason) << entry.name;
    }
    EXPECT_TRUE(forEachPluginFile(directory, [&](const std::string &name) { taken.push_back(name); }));
    EXPECT_EQ(taken, std::vector<std::string>{"good.so"});
}

// Load's answer judged by the one rule the loader and the inspection tool
// share: a failed Load is refused before its ID is looked at.
TEST(Loading, LoadVerdictTakesTheFirstRuleThatRefuses)
{
    AcceptedIds accepted;
    accepted.accept(0x10, "first.so");
    const struct {
        int32_t result;
        int32_t error;
        uint32_t id;
        LoadVerdict expected;
    } cases[] = {
        {0, 0, 0x11, LoadVerdict::Accepted},
        {0, 0, 0x10, LoadVerdict::IdTaken},
        {0, 0, CORE_ID, LoadVerdict::CoreId},
        {1, 0, 0x11, LoadVerdict::Failed},
        {0, 3, 0x10, LoadVerdict::Failed},
        {-1, 0, CORE_ID, LoadVerdict::Failed},
    };
    for (const auto &c : cases) {
        PluginInfo info{};
        info.id = c.id;
        info.error = c.error;
        EXPECT_EQ(loadVerdict(c.result, info, accepted), c.expected)
            << "result " << c.result << " error " << c.error << " id " << c.id;
    }
}

TEST(Loading, MissingOrEmptyDirectory)
{
    TestHome home;
    LogCapture log;
    {
        Core core(home.exeFileName());
        EXPECT_TRUE(core.LoadPlugins()) << "an empty directory is still opened";
    }
    std::filesystem::remove(home.pluginsDir());
    Core core(home.exeFileName());
    EXPECT_FALSE(core.LoadPlugins());
    EXPECT_TRUE(core.pluginHost().table().empty());
    EXPECT_TRUE(log.problems().empty());
}

TEST(Loading, FrontIdGoesFirstOthersKeepListingOrder)
{
    TestHome home;
    for (const char *name : {"p.so", "q.so", "r.so"})
        home.addFixture(name, "");
    const std::vector<std::string> order = listedOrder(home);
    ASSERT_EQ(order.size(), 3u);
    home.writeFile("plugins/" + order[0] + ".cfg", "id 0x10\n");
    home.writeFile("plugins/" + order[1] + ".cfg", "id 0x20\n");
    home.writeFile("plugins/" + order[2] + ".cfg", "id 0x00060000\n");

    Core core(home.exeFileName());
    core.LoadPlugins();
    EXPECT_EQ(tableNames(core), (std::vector<std::string>{order[2], order[0], order[1]}));
    core.ClosePlugins();
    core.UnloadPlugins();
}

TEST(Loading, LoadSeesItsBlocksAndTheRowKeepsWhatItFilledIn)
{
    TestHome home;
    const std::string path = home.addFixture(
        "slow.so", "id 0x00AB0000\nmask2 0x02000010\nmask5 7\nacceptsRead 1\nacceptsWrite 1\nloadSleepMs 1500\n");
    FixturePlugin plugin(path, true);

    Core core(home.exeFileName());
    core.LoadPlugins();
    ASSERT_EQ(core.pluginHost().table().size(), 1u);
    PluginEntry &row = core.pluginHost().table()[0];
    EXPECT_GE(row.LoadTime, 1500);
    EXPECT_LT(row.LoadTime, 4000);
    EXPECT_EQ(row.info.id, 0x00AB0000u);
    EXPECT_EQ(row.info.masks[2], 0x02000010u);
    EXPECT_EQ(row.info.masks[5], 7u);
    EXPECT_EQ(row.info.acceptsRead, 1);
    EXPECT_EQ(row.info.acceptsWrite, 1);
    EXPECT_EQ(row.OpenCode, 0);
    EXPECT_EQ(row.OpenTime, 0);
    EXPECT_EQ(row.ioctlCallThread, nullptr);
    EXPECT_EQ(row.readCallThread, nullptr);
    for (EntryPoint entry : {ENTRY_LOAD, ENTRY_UNLOAD, ENTRY_OPEN, ENTRY_CLOSE, ENTRY_READ, ENTRY_WRITE,
                             ENTRY_SEEK, ENTRY_IOCTL})
        EXPECT_TRUE(row.exports(entry)) << entry;

    const auto loads = plugin.callsTo(ENTRY_LOAD);
    ASSERT_EQ(loads.size(), 1u);
    LoadContext context;
    std::memcpy(&context, loads[0].request, sizeof context);
    EXPECT_EQ(context.size, sizeof(LoadContext));
    EXPECT_EQ(context.version, 2u);
    EXPECT_EQ(context.coreHandle, &core);
    EXPECT_EQ(context.post, &PostFunction);
    PluginInfo blank{};
    blank.size = 64;
    blank.version = 1;
    EXPECT_EQ(std::memcmp(loads[0].response, &blank, sizeof blank), 0) << "PluginInfo arrives zero-filled";
    EXPECT_EQ(loads[0].thread, uint64_t(pthread_self()));
    core.ClosePlugins();
    core.UnloadPlugins();
}

TEST(Loading, ExportsThatAreMissingAreNeverCalled)
{
    TestHome home;
    LogCapture log;
    const std::string path = home.pluginsDir() + "/bare.so";
    std::filesystem::copy_file(BARE_PLUGIN_PATH, path);
    Core core(home.exeFileName());
    core.LoadPlugins();
    ASSERT_EQ(core.pluginHost().table().size(), 1u);
    PluginEntry &row = core.pluginHost().table()[0];
    EXPECT_EQ(row.info.id, 0x00770000u);
    EXPECT_EQ(row.ioctlCallThread, nullptr) << "no IOCTL export, no IOCTL thread";
    StartReadThread(row);
    unsigned char payload[4] = {};
    StartRequestReadThread(row, makeMessage(0, FLAG_MASK0, 0x00800001, payload, 4, 3));
    EXPECT_EQ(row.readCallThread, nullptr);
    EXPECT_EQ(row.runningCallCount(), 0);
    EXPECT_EQ(core.bus().payloads().copiesMade(), 0u) << "a skipped call makes no copy";
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_FALSE(isMapped(path));
    EXPECT_TRUE(log.problems().empty());
}

namespace {

// What the log's last line said when a hooked entry point was called.
struct LastLineSeen {
    const LogCapture *log;
    std::string line;
};

void noteLastLine(void *, void *, void *user)
{
    auto *seen = static_cast<LastLineSeen *>(user);
    const auto records = seen->log->records();
    seen->line = records.empty() ? std::string("(no line)") : records.back().second;
}

} // namespace

// A plugin that crashes in its Load or Open leaves the line before the call
// as the last one: that line names it, at the info level the default log
// shows, whatever the plugins before it logged.
TEST(Loading, LastLineBeforeLoadAndBeforeOpenNamesThePlugin)
{
    TestHome home;
    LogCapture log;
    home.addFixture("first.so", "id 0x1\n");
    FixturePlugin second(home.addFixture("second.so", "id 0x2\n"), true);
    struct Case {
        int entry;
        const char *line;
    } cases[] = {
        {ENTRY_LOAD, "loading plugin second.so"},
        {ENTRY_OPEN, "opening plugin second.so ID 0x00000002"},
    };
    LastLineSeen seen[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        seen[i].log = &log;
        second.setHook(cases[i].entry, noteLastLine, &seen[i]);
    }
    Core core(home.exeFileName());
    core.LoadPlugins();
    core.OpenPlugins();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(ENTRY_POINT_NAMES[cases[i].entry]);
        EXPECT_EQ(seen[i].line, cases[i].line);
        EXPECT_TRUE(log.contains(wxLOG_Message, cases[i].line)) << "info level";
    }
    core.ClosePlugins();
    core.UnloadPlugins();
}

namespace {

// A request a plugin posts from inside its Load or its Open: the hook posts
// it, then waits (bounded) until the plugins expected to read it have
// recorded their Read, so that those Reads are known to have come before the
// call returned.
struct RequestFromInside {
    uint32_t requestId;
    std::vector<const FixturePlugin *> readers;
    bool allRead = false;
};

bool readsRequest(const FixturePlugin &plugin, uint32_t requestId)
{
    for (const FixtureCall &call : plugin.callsTo(ENTRY_READ))
        if (wordAt(call.request, offsetof(ReadRequest, requestId)) == requestId)
            return true;
    return false;
}

void postRequestAndWaitForReads(void *, void *, void *user)
{
    auto *request = static_cast<RequestFromInside *>(user);
    Message message = makeMessage(0, FLAG_MASK4, 0x00000001, nullptr, 0, request->requestId);
    PostResult result = makeResult();
    PostFunction(&message, &result);
    request->allRead = waitUntil([request] {
        for (const FixturePlugin *reader : request->readers)
            if (!readsRequest(*reader, request->requestId))
                return false;
        return true;
    });
}

} // namespace

// A request posted from a Load or an Open is handed at once to every plugin
// already in the table that takes it, opened or not: a plugin is in the table
// from the end of its own Load, so its Read can come before its Open (and
// during it). Plugins loaded later never see that request. The start-up Read
// (request ID 0) comes only after every Open.
TEST(Loading, ARequestFromALoadOrAnOpenReachesPluginsInTheTableBeforeTheirOpen)
{
    TestHome home;
    for (const char *name : {"p.so", "q.so", "r.so"})
        home.addFixture(name, "acceptsRead 1\nmask4 0xFFFFFFFF\n");
    const std::vector<std::string> order = listedOrder(home);
    ASSERT_EQ(order.size(), 3u);
    std::vector<std::unique_ptr<FixturePlugin>> plugins;
    for (std::size_t i = 0; i < order.size(); ++i) {
        home.writeFile("plugins/" + order[i] + ".cfg",
                       "id " + std::to_string(i + 1) + "\nacceptsRead 1\nmask4 0xFFFFFFFF\n");
        plugins.push_back(std::make_unique<FixturePlugin>(home.pluginsDir() + "/" + order[i], true));
    }
    FixturePlugin &first = *plugins[0], &second = *plugins[1], &last = *plugins[2];
    // From the last one's Load: the two loaded before it, neither opened.
    RequestFromInside fromLoad{11, {&first, &second}};
    last.setHook(ENTRY_LOAD, postRequestAndWaitForReads, &fromLoad);
    // From the first one's Open: all three, the two others not yet opened.
    RequestFromInside fromOpen{12, {&first, &second, &last}};
    first.setHook(ENTRY_OPEN, postRequestAndWaitForReads, &fromOpen);

    Core core(home.exeFileName());
    core.Start();
    EXPECT_TRUE(fromLoad.allRead);
    EXPECT_TRUE(fromOpen.allRead);
    EXPECT_FALSE(readsRequest(last, 11)) << "not yet in the table when its own Load posted";
    for (FixturePlugin *plugin : {&first, &second, &last})
        EXPECT_TRUE(waitUntil([plugin] { return readsRequest(*plugin, 0); })) << "the start-up Read";
    const int64_t lastOpen = last.callsTo(ENTRY_OPEN).at(0).enteredNs;
    for (FixturePlugin *plugin : {&first, &second, &last}) {
        const int64_t open = plugin->callsTo(ENTRY_OPEN).at(0).enteredNs;
        for (const FixtureCall &call : plugin->callsTo(ENTRY_READ)) {
            const uint32_t requestId = wordAt(call.request, offsetof(ReadRequest, requestId));
            if (requestId == 0) {
                EXPECT_GT(call.enteredNs, lastOpen) << "the start-up Read comes after every Open";
            } else if (plugin != &first || requestId == 11) {
                EXPECT_LT(call.enteredNs, open) << "request " << requestId << " read before the Open";
            }
        }
    }
    core.Stop();
}
