// test_mqtt_documents.cpp - the bridge's JSON forms of the core's documents
// and text notices, from the texts the core really prints.
#include <gtest/gtest.h>

#include "bridge_documents.h"

using nlohmann::json;

namespace {

// Feeds literal XML documents and notice texts to the bridge's converters and compares the
// resulting JSON. The three constants are shared inputs: each is first classified, then passed to
// the module report or to a memory view that builds up over successive documents. Notices go
// through eventJson separately, with their sequence number and time supplied by the caller.
const char MODULES[] =
    "<?xml ?><Zelk Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"4.7.7.29689\" "
    "ID=\"-2147483648\"><Plugin Filename=\"srv\" Opened=\"1\" OpenCode=\"0\" ID=\"-2147483648\" />"
    "<Plugin Filename=\"a.so\" Opened=\"1\" OpenCode=\"-3\" LoadTime=\"12\" OpenTime=\"3\" "
    "ID=\"-2147483647\" /></Module></Modules></Zelk>";
const char SETTING_OFF[] =
    "<?xml ?><Zelk Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /></Zelk>";
// Unlike the setting above, this root has no Delta and the element carries a Time; both use the
// same Memory element and Throttling attribute.
const char STATE_LOW[] =
    "<?xml ?><Zelk><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"1700000000\" /></Zelk>";

TEST(MqttBridgeDocuments, CoreDocumentsAreToldApartAndBecomeJson)
{
    EXPECT_EQ(classifyDocument(MODULES), DocumentKind::Modules);
    EXPECT_EQ(classifyDocument(SETTING_OFF), DocumentKind::Setting);
    EXPECT_EQ(classifyDocument(STATE_LOW), DocumentKind::State);
    EXPECT_EQ(classifyDocument("<?xml ?><Zelk><Other /></Zelk>"), DocumentKind::Other);

    const std::optional<json> report = modulesJson(MODULES);
    ASSERT_TRUE(report);
    // IDs are printed as signed 32-bit numbers but reported unsigned: -2147483648 + 4294967296 =
    // 2147483648. The core's file comes from the Plugin entry that shares the module's ID.
    EXPECT_EQ((*report)["core"],
              json({{"name", "Core"}, {"version", "4.7.7.29689"}, {"id", 2147483648u},
                    {"file", "srv"}}));
    // The entry with the core's own ID is left out, so two Plugin elements give one plugin. The
    // assertion also guards the index below.
    ASSERT_EQ((*report)["plugins"].size(), 1u);
    EXPECT_EQ((*report)["plugins"][0],
              json({{"file", "a.so"}, {"id", 2147483649u}, {"opened", true}, {"open_code", -3},
                    {"load_time_ms", 12}, {"open_time_ms", 3}}));
    // Both a well-formed document of another kind and a truncated one yield no report.
    EXPECT_FALSE(modulesJson(SETTING_OFF));
    EXPECT_FALSE(modulesJson("<Zelk><Modules"));

    MemoryView memory;
    // Until a document supplies a value its field is null, so unknown stays distinct from false.
    EXPECT_EQ(memory.json(), json({{"throttling_enabled", nullptr}, {"low_memory", nullptr},
                                   {"time", nullptr}}));
    EXPECT_TRUE(memory.apply(SETTING_OFF));
    EXPECT_TRUE(memory.apply(STATE_LOW));
    EXPECT_FALSE(memory.apply(MODULES));
    // Throttling fills throttling_enabled from the setting but low_memory from the state. The
    // rejected modules document has changed neither.
    EXPECT_EQ(memory.json(), json({{"throttling_enabled", false}, {"low_memory", true},
                                   {"time", 1700000000}}));
}

TEST(MqttBridgeDocuments, TextNoticesBecomeEventsOfTheirKind)
{
    struct Case {
        const char *text;
        const char *kind;
    } cases[] = {
        {"system time changed by -5 seconds", "clock_jump"},
        {"available system memory is low, throttling video", "memory_low"},
        {"available system memory ok, not throttling video", "memory_ok"},
        {"something else", "text"},
        // Only the core's exact form is a clock jump: a text that starts like
        // one but says something else is a plain text.
        {"system time changed by 7", "text"},
        {"system time changed by 7 seconds ago", "text"},
        {"system time changed by  7 seconds", "text"},
        {"system time changed by +7 seconds", "text"},
        {"system time changed by 99999999999 seconds", "text"},
        {"available system memory is low, throttling video!", "text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const json event = eventJson(7, 1700000000, c.text);
        EXPECT_EQ(event["kind"], c.kind);
        EXPECT_EQ(event["text"], c.text);
        EXPECT_EQ(event["seq"], 7);
        EXPECT_EQ(event["time"], 1700000000);
    }
    // The seconds become a signed JSON number, not text.
    EXPECT_EQ(eventJson(1, 0, "system time changed by -5 seconds")["seconds"], -5);

    // A media plugin's events, with their fields; a reason or path may
    // hold blanks.
    const json lost = eventJson(2, 0, "stream lost camera=front reason=no frame for 10 s");
    EXPECT_EQ(lost["kind"], "stream_lost");
    EXPECT_EQ(lost["camera"], "front");
    EXPECT_EQ(lost["reason"], "no frame for 10 s");
    EXPECT_EQ(eventJson(3, 0, "stream restored camera=front after=2.5")["kind"], "stream_restored");
    const json closed = eventJson(4, 0, "segment closed camera=yard start=2027-01-03T05:31:05Z "
                                        "end=2027-01-03T05:31:07Z frames=50 bytes=73615 dropped=0 first=25 "
                                        "last=74 path=/var/lib/zelkserver/recordings/my yard-20270103-053105.mp4");
    EXPECT_EQ(closed["kind"], "segment_closed");
    // Counts must be numbers, since a JSON string "50" would not equal 50.
    EXPECT_EQ(closed["frames"], 50);
    EXPECT_EQ(closed["dropped"], 0);
    EXPECT_EQ(closed["start"], "2027-01-03T05:31:05Z");
    // The path is the last field and keeps its blank instead of ending at "my".
    EXPECT_EQ(closed["path"], "/var/lib/zelkserver/recordings/my yard-20270103-053105.mp4");
    // Sharing the prefix "stream lost" is not enough; the whole word has to match.
    EXPECT_EQ(eventJson(5, 0, "stream lostness camera=x")["kind"], "text");
    // Notices are 8-bit text: bytes that are not UTF-8 must not stop the bridge.
    std::string text;
    // A lone 0xE9 byte is invalid UTF-8, on which nlohmann's dump throws by default.
    EXPECT_NO_THROW(text = jsonText(eventJson(1, 0, "caf\xe9")));
    EXPECT_NE(text.find("caf"), std::string::npos);
}

} // namespace
