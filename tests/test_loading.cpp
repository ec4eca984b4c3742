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
        names.push_back(std::string(table[i].fileName.mb_str()));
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
