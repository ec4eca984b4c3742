// test_settings.cpp - core.xml: lenient reading, the four-line rewrite, the
// setting document, atomic replacement and failed saves.
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/core.h"
#include "supervision/settings_file.h"
#include "supervision_fakes.h"

namespace fs = std::filesystem;

namespace {

std::string fileForm(int throttling)
{
    return "<?xml ?>\n<Zelk Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" +
           std::to_string(throttling) + "\" />\n</Zelk>\n";
}

struct SettingCase {
    const char *name;
    std::optional<std::string> file; // nullopt: no core.xml
    bool enabled;
};

const SettingCase SETTING_CASES[] = {
    {"missing file", std::nullopt, true},
    {"own form off", fileForm(0), false},
    {"own form on", fileForm(1), true},
    {"other root name, 0", "<Settings><Memory Throttling=\"0\"/></Settings>", false},
    {"two", "<Zelk><Memory Throttling=\"2\"/></Zelk>", true},
    {"minus one", "<Zelk><Memory Throttling=\"-1\"/></Zelk>", true},
    {"not a number", "<Zelk><Memory Throttling=\"abc\"/></Zelk>", true},
    {"beyond 32 bits", "<Zelk><Memory Throttling=\"4294967296\"/></Zelk>", true},
    {"beyond 64 bits", "<Zelk><Memory Throttling=\"99999999999999999999\"/></Zelk>", true},
    {"leading white space", "<Zelk><Memory Throttling=\"  0\"/></Zelk>", false},
    {"signed zero", "<Zelk><Memory Throttling=\"-0\"/></Zelk>", false},
    {"trailing text", "<Zelk><Memory Throttling=\"0 please\"/></Zelk>", false},
    {"empty value", "<Zelk><Memory Throttling=\"\"/></Zelk>", true},
    {"no attribute", "<Zelk><Memory/></Zelk>", true},
    {"first Memory counts", "<Zelk><Memory Throttling=\"1\"/><Memory Throttling=\"0\"/></Zelk>", true},
    {"first Memory off", "<Zelk><Memory Throttling=\"0\"/><Memory Throttling=\"1\"/></Zelk>", false},
    {"Memory nested deeper", "<Zelk><Other><Memory Throttling=\"0\"/></Other></Zelk>", true},
    {"Memory after other children", "<Zelk><Other/><Memory Throttling=\"0\"/></Zelk>", false},
    {"malformed", "<Zelk><Memory Throttling=\"0\"></Zelk", true},
    {"empty file", "", true},
    {"not XML", "Throttling=0\n", true},
};

TEST(SettingsFile, ReadLenientlyRewrittenInOwnFormAndAnnounced)
{
    for (const SettingCase &c : SETTING_CASES) {
        SCOPED_TRACE(c.name);
        TestHome home;
        const std::string observer = home.addFixture("observer.so", observerConfig());
        if (c.file)
            home.writeFile("core.xml", *c.file);
        Core core(home.exeFileName());
        core.LoadPlugins();
        FixturePlugin plugin(observer);
        ASSERT_TRUE(plugin.attached());

        EXPECT_EQ(core.ReadThrottlingSetting(), c.enabled);
        EXPECT_EQ(readFile(home.path() + "/core.xml"), fileForm(c.enabled ? 1 : 0));
        core.deliverQueued();
        EXPECT_EQ(ioctlDocuments(plugin), std::vector<std::string>{settingDocument(c.enabled ? 1 : 0)});
        core.Stop();
    }
}

TEST(SettingsFile, SymbolicLinkSurvivesAndItsTargetIsRewritten)
{
    TestHome home;
    fs::create_directory(home.path() + "/etc");
    home.writeFile("etc/zelk.xml", "<Zelk><Memory Throttling=\"0\"/></Zelk>");
    fs::create_symlink("etc/zelk.xml", home.path() + "/core.xml");
    Core core(home.exeFileName());

    EXPECT_FALSE(core.ReadThrottlingSetting());
    EXPECT_TRUE(fs::is_symlink(home.path() + "/core.xml"));
    EXPECT_EQ(readFile(home.path() + "/etc/zelk.xml"), fileForm(0));
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path() + "/etc"), fs::directory_iterator()), 1);
    core.Stop();
}

TEST(SettingsFile, ReplacementKeepsTheModeOfTheOldFile)
{
    TestHome home;
    home.writeFile("core.xml", fileForm(1));
    ASSERT_EQ(chmod((home.path() + "/core.xml").c_str(), 0640), 0);
    ASSERT_TRUE(replaceFileAtomically("core.xml", "x"));
    struct stat info {};
    ASSERT_EQ(stat("core.xml", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile("core.xml"), "x");
}

TEST(SettingsFile, FailedSaveIsIgnoredAndTheSettingStillAnnounced)
{
    // The settings file lies in a directory that does not exist: nothing can
    // be saved, the defaulted setting is still posted and returned.
    TestHome home;
    const std::string observer = home.addFixture("observer.so", observerConfig());
    Core core(home.exeFileName());
    core.settingsFile = "missing/core.xml";
    core.LoadPlugins();
    FixturePlugin plugin(observer);

    EXPECT_TRUE(core.ReadThrottlingSetting());
    EXPECT_FALSE(fs::exists(home.path() + "/missing"));
    core.deliverQueued();
    EXPECT_EQ(ioctlDocuments(plugin), std::vector<std::string>{settingDocument(1)});
    core.Stop();
}

TEST(SettingsFile, UnwritableDirectoryKeepsTheFileAndTheSettingRead)
{
    // Permissions do not bind root, so the reading and saving run in a child
    // that has given up its privileges.
    TestHome home;
    fs::create_directory(home.path() + "/ro");
    const std::string original = "<Other><Memory Throttling=\"0\"/></Other>";
    home.writeFile("ro/core.xml", original);
    ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((home.path() + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(chmod((home.path() + "/ro/core.xml").c_str(), 0666), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        Core core(home.exeFileName());
        core.settingsFile = "ro/core.xml";
        _exit(core.ReadThrottlingSetting() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: setting lost, 2: could not drop privileges";
    EXPECT_EQ(readFile(home.path() + "/ro/core.xml"), original);
    chmod((home.path() + "/ro").c_str(), 0755);
}

} // namespace
