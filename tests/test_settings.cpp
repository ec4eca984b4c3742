// test_settings.cpp - core.xml: lenient reading, the four-line rewrite, the
// setting document, atomic replacement and failed saves.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <tinyxml.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/core.h"
#include "supervision/markup_depth.h"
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
    ServerOptions options;
    options.settingsFile = "missing/core.xml";
    Core core(home.exeFileName(), options);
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
        ServerOptions options;
        options.settingsFile = "ro/core.xml";
        Core core(home.exeFileName(), options);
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

namespace {

// A settings file switching throttling off whose elements nest levels deep:
// the root with its Memory child, then a chain of elements below the root.
std::string nestedFile(std::size_t levels)
{
    std::string text = "<?xml ?>\n<Zelk><Memory Throttling=\"0\"/>";
    for (std::size_t i = 1; i < levels; ++i)
        text += "<a>";
    for (std::size_t i = 1; i < levels; ++i)
        text += "</a>";
    return text + "</Zelk>\n";
}

// The deepest element nesting of a parsed (or partly parsed) document,
// walked without recursion.
std::size_t parsedDepth(const TiXmlNode &top)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode *, std::size_t>> pending{{&top, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const TiXmlNode *child = node->FirstChild(); child; child = child->NextSibling())
            pending.push_back({child, depth + (child->ToElement() ? 1 : 0)});
    }
    return deepest;
}

} // namespace

// What is at the path of core.xml but is no settings file: the setting stays
// on, the thing itself is left alone, the failed save is logged, and no
// exception leaves the reader (a directory once made it ask for 2^63 bytes).
TEST(SettingsFile, DirectoryPipeOrHugeFileIsUnreadableAndLeftAlone)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        bool replaced; // a regular file is replaced by the rewrite
    } cases[] = {
        {"directory", [](const std::string &path) { fs::create_directory(path); }, false},
        {"directory with a file", [](const std::string &path) {
             fs::create_directory(path);
             std::ofstream(path + "/inside") << "<Zelk><Memory Throttling=\"0\"/></Zelk>";
         }, false},
        {"pipe without writer", [](const std::string &path) { mkfifo(path.c_str(), 0644); }, true},
        {"file above 1 MiB", [](const std::string &path) {
             std::ofstream(path) << "<Zelk><Memory Throttling=\"0\"/></Zelk>" << std::string(1 << 20, ' ');
         }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        LogCapture log;
        const std::string path = home.path() + "/core.xml";
        c.make(path);
        Core core(home.exeFileName());
        EXPECT_TRUE(core.ReadThrottlingSetting());
        if (c.replaced) {
            EXPECT_EQ(readFile(path), fileForm(1));
        } else {
            EXPECT_TRUE(fs::is_directory(path));
            EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2)
                << "nothing left beside it but plugins/";
            bool logged = false;
            for (const auto &[level, text] : log.records())
                logged |= level == wxLOG_Error && text.find("Could not save the settings file core.xml") == 0;
            EXPECT_TRUE(logged);
        }
        core.Stop();
    }
}

// The reader sizes its buffer by the file's stated length and grows it while
// the file gives more: a file that holds more than its length says (as those
// under /proc do) is read whole, and one of exactly the largest size is taken.
TEST(SettingsFile, ReaderTakesWhatTheFileHoldsUpToTheCap)
{
    TestHome home;
    const std::string atCap = home.path() + "/at-cap.xml";
    std::ofstream(atCap) << std::string(1 << 20, ' ');
    const std::string status = "/proc/self/status"; // stated size 0
    ASSERT_EQ(fs::file_size(status), 0u);
    for (const std::string &path : {atCap, status}) {
        SCOPED_TRACE(path);
        std::string bytes;
        ASSERT_TRUE(readSettingsBytes(path, bytes));
        if (path == status) // its figures change between two reads; its last line is known
            EXPECT_NE(bytes.find("\nnonvoluntary_ctxt_switches:"), std::string::npos);
        else
            EXPECT_EQ(bytes, readFile(path));
    }
}

TEST(SettingsFile, NestingDeeperThanTheLimitIsMalformedAndNeverParsed)
{
    // 100,000 levels (700 KB) once overflowed the scheduler thread's stack in
    // the parser's recursion. Read on a thread of its own, with the stack a
    // core thread gets, as the scheduler thread reads it.
    struct Case {
        std::size_t depth;
        bool enabled;
    } cases[] = {{MAX_SETTINGS_DEPTH, false}, {MAX_SETTINGS_DEPTH + 1, true}, {100000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        TestHome home;
        home.writeFile("core.xml", nestedFile(c.depth));
        bool enabled = !c.enabled;
        std::thread reader([&] { enabled = readThrottlingEnabled("core.xml"); });
        reader.join();
        EXPECT_EQ(enabled, c.enabled);
    }
}

TEST(SettingsFile, DepthBoundNeverBelowWhatTheParserReaches)
{
    // Markup built to hide end tags from a naive count (in comments, CDATA,
    // attribute values, unknown nodes, declarations, after non-ASCII bytes),
    // then random cuts and byte changes of it. The bound must cover the
    // parser's nesting; on plain well-formed ASCII it is exact.
    const std::vector<std::string> hiders = {
        "<!-- </a> -->", "<![CDATA[</a>]]>", "<b x=\"</a>\"/>", "<b x='/>'>t</b>", "<!X </a>>",
        "<?xml version=\"</a>\"?>", "<?other </a>?>", "\xE0\"</a>", "<b x=\"\xF0\"></a>\"/>",
        "&#x41;", "&#x4", "&#1", "&#12;", "&amp;", "text", "<c/>", "<d ></d >", "<e a=b/>",
        "<!-->-- </a> -->",
    };
    std::mt19937 random(14);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int depth = int(random() % 40);
        for (int i = 0; i < depth; ++i)
            text += "<a>" + hiders[random() % hiders.size()];
        for (int i = 0; i < depth; ++i)
            text += "</a>";
        const bool mutated = round % 2 == 1;
        if (mutated) {
            for (int edits = int(random() % 4); edits >= 0 && !text.empty(); --edits)
                text[random() % text.size()] = char(random() % 256);
            text.resize(random() % (text.size() + 1));
        }
        TiXmlDocument document;
        document.Parse((text + std::string(8, '\0')).c_str());
        const std::size_t reached = parsedDepth(document);
        SCOPED_TRACE(text);
        ASSERT_GE(elementDepthBound(text.c_str()), reached);
    }
    for (const std::string &plain : {std::string("<a><b/><c x='1'><d></d></c></a>"), nestedFile(7),
                                     std::string("<?xml ?><!-- <x> --><a><![CDATA[<y>]]></a>")}) {
        TiXmlDocument document;
        document.Parse(plain.c_str());
        EXPECT_EQ(elementDepthBound(plain.c_str()), parsedDepth(document)) << plain;
    }
}
