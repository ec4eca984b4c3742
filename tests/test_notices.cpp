// test_notices.cpp - the core's own notices and the modules report.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <tinyxml.h>

#include "bus_helpers.h"
#include <zelkserver/notices.h>
#include "pluginhost/plugin_host.h"

namespace {

// Collects the full payloads of IOCTL deliveries, in order.
struct IoctlLog {
    // Taken by both hook and snapshot, so the test can poll the log while the core is still
    // delivering into it.
    std::mutex mutex;
    std::vector<std::string> payloads;

    static void hook(void *request, void *, void *user)
    {
        auto *self = static_cast<IoctlLog *>(user);
        auto *ioctl = static_cast<IoctlRequest *>(request);
        // Start calls and calls without a payload are skipped, so entry 0 is the first posted text
        // and the test can check entries by position.
        if (ioctl->operation == IOCTL_START || ioctl->payload == nullptr)
            return;
        std::lock_guard<std::mutex> lock(self->mutex);
        // The length is passed explicitly, so the copy does not depend on a NUL after the payload.
        self->payloads.emplace_back(static_cast<const char *>(ioctl->payload), ioctl->payloadSize);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return payloads;
    }
};

// Posts text with FLAG_IOCTL_ALL as the plugin, from inside its Load or Open.
struct PostFromEntry {
    // Must be set before either hook can run, as load and open dereference it unchecked.
    FixturePlugin *plugin = nullptr;
    static void load(void *, void *, void *user)
    {
        static_cast<PostFromEntry *>(user)->plugin->post(textMessage(0x00060000, FLAG_IOCTL_ALL, 0, "from load"));
    }
    static void open(void *, void *, void *user)
    {
        static_cast<PostFromEntry *>(user)->plugin->post(textMessage(0x00060000, FLAG_IOCTL_ALL, 0, "from open"));
    }
};

// rfind with position 0 can match only at the start, making this a prefix test. With Modules
// required right after the root, a notice that starts with another element, such as Memory, is not
// taken for the report.
bool isReport(const std::string &text)
{
    return text.rfind("<?xml ?><Zelk Delta=\"0\"><Modules>", 0) == 0;
}

// Load and open times differ from run to run, so the expected element is built from the live table
// row. IDs and times go through int32_t because the report prints them signed. Opened is "1" even
// for a plugin whose OpenCode is negative.
std::string pluginElement(const PluginEntry &row)
{
    return "<Plugin Filename=\"" + std::string(row.fileName.utf8_str()) + "\" Opened=\"1\" OpenCode=\"" +
           std::to_string(row.OpenCode) + "\" LoadTime=\"" + std::to_string(int32_t(row.LoadTime)) +
           "\" OpenTime=\"" + std::to_string(int32_t(row.OpenTime)) + "\" ID=\"" +
           std::to_string(int32_t(row.info.id)) + "\" />";
}

} // namespace

TEST(Notices, TextAndDocumentAsPlugInsReceiveThem)
{
    TestHome home;
    home.addFixture("n.so", "id 0x10\nacceptsWrite 1\nmask6 0x02000002\nmask2 0x02000010\n");
    RunningCore run(home);
    FixturePlugin plugin(home.pluginsDir() + "/n.so");

    EXPECT_EQ(run.core.postText("hello notice"), 0);
    // Has no text to search for, so the end of the test finds it by its null payload and text
    // type.
    run.core.postText("");
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto *root = new TiXmlElement("Zelk");
    root->SetAttribute("Delta", 0);
    auto *memory = new TiXmlElement("Memory");
    // The cast to int32_t makes the attribute signed: CORE_ID appears as -2147483648 in the
    // expected text.
    memory->SetAttribute("ID", int(int32_t(CORE_ID)));
    memory->SetAttribute("Throttling", 1);
    // LinkEndChild hands ownership to the parent, so the document on the stack frees these nodes
    // and nothing here deletes them.
    root->LinkEndChild(memory);
    document.LinkEndChild(root);
    run.core.postDocument(document, FLAG_MASK2);

    const std::string xml = "<?xml ?><Zelk Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Zelk>";
    // Waits for the last post alone; the checks below then expect the earlier notices to have
    // arrived already.
    ASSERT_TRUE(waitUntil([&] { return !callsCarrying(plugin, ENTRY_WRITE, xml).empty(); }));
    struct Expected {
        std::string text;
        uint32_t flags, type;
    } expected[] = {{"hello notice", FLAG_MASK6, TYPE_TEXT}, {xml, FLAG_MASK2, TYPE_XML_DOCUMENT}};
    for (const Expected &e : expected) {
        const auto got = callsCarrying(plugin, ENTRY_WRITE, e.text);
        ASSERT_EQ(got.size(), 1u) << e.text;
        EXPECT_EQ(got[0].payloadSize, e.text.size()) << "no NUL after the text";
        EXPECT_EQ(wordAt(got[0].request, offsetof(WriteRequest, sourceId)), CORE_ID);
        EXPECT_EQ(wordAt(got[0].request, offsetof(WriteRequest, requestId)), 0u);
        EXPECT_EQ(wordAt(got[0].request, offsetof(WriteRequest, flags)), e.flags);
        EXPECT_EQ(wordAt(got[0].request, offsetof(WriteRequest, type)), e.type);
    }
    bool emptyText = false;
    for (const FixtureCall &call : plugin.callsTo(ENTRY_WRITE))
        emptyText |= call.payload == nullptr && wordAt(call.request, offsetof(WriteRequest, type)) == TYPE_TEXT;
    EXPECT_TRUE(emptyText) << "an empty text is still delivered, without payload";
}

TEST(ModulesReport, ExactTextAfterWhatPluginsPostedAtStart)
{
    TestHome home;
    const std::string poster = home.addFixture("poster.so", "id 0x00060000\n");
    const std::string odd = home.addFixture("odd.so", "id 0x80000001\nopenResult -3\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
    IoctlLog log;
    PostFromEntry posting;
    FixturePlugin preloaded(poster, true);
    FixturePlugin oddPlugin(odd, true);
    posting.plugin = &preloaded;
    // Hooks go in before RunningCore starts the core, since Load and Open are called during that
    // start.
    preloaded.setHook(ENTRY_LOAD, &PostFromEntry::load, &posting);
    preloaded.setHook(ENTRY_OPEN, &PostFromEntry::open, &posting);
    oddPlugin.setHook(ENTRY_IOCTL, &IoctlLog::hook, &log);

    RunningCore run(home);
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string &text : log.snapshot())
            if (isReport(text))
                return true;
        return false;
    }));
    PluginTable &table = run.core.pluginHost().table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].OpenCode, -3);
    const std::string report =
        "<?xml ?><Zelk Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"4.7.7.29689\" ID=\"-2147483648\">"
        "<Plugin Filename=\"zelkserver\" Opened=\"1\" OpenCode=\"0\" ID=\"-2147483648\" />" +
        pluginElement(table[0]) + pluginElement(table[1]) + "</Module></Modules></Zelk>";
    // The expected report is built from the table, so these two checks pin it to the fixture's own
    // values: openResult -3, and id 0x80000001, which as a signed number is -2147483648 + 1 =
    // -2147483647.
    EXPECT_NE(report.find("OpenCode=\"-3\""), std::string::npos);
    EXPECT_NE(report.find("ID=\"-2147483647\""), std::string::npos);

    std::vector<std::string> seen = log.snapshot();
    // Guards the indexing below. More entries may follow, but the first three must be the Load
    // post, the Open post and the report, in that order.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "from load");
    EXPECT_EQ(seen[1], "from open");
    EXPECT_EQ(seen[2], report);
    EXPECT_EQ(zelk_document_kind(seen[2].data(), seen[2].size()), ZELK_DOCUMENT_MODULES);

    // A plugin whose Open failed still gets every later call.
    EXPECT_EQ(preloaded.post(textMessage(0x5, FLAG_MASK2, 0, "later")).status, POST_OK);
    EXPECT_TRUE(waitUntil([&] { return !callsCarrying(oddPlugin, ENTRY_WRITE, "later").empty(); }));
    // Close and Unload are counted after the stop, once the core has shut its plugins down.
    run.stop();
    EXPECT_EQ(oddPlugin.callsTo(ENTRY_CLOSE).size(), 1u);
    EXPECT_EQ(oddPlugin.callsTo(ENTRY_UNLOAD).size(), 1u);
    // The hooks hold pointers to posting and log, locals of this test, so they are cleared before
    // those go out of scope.
    preloaded.setHook(ENTRY_LOAD, nullptr, nullptr);
    preloaded.setHook(ENTRY_OPEN, nullptr, nullptr);
    oddPlugin.setHook(ENTRY_IOCTL, nullptr, nullptr);
}
