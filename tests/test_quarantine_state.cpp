// test_quarantine_state.cpp - the quarantine state file's lines and what the
// next start makes of them.
#include <gtest/gtest.h>

#include "crash/quarantine.h"
#include "crash/state_records.h"

using namespace crash;

namespace {

StateRecord record(RecordKind kind, int64_t time, const char *entry, const char *name = "cam.so")
{
    StateRecord r;
    r.kind = kind;
    r.time = time;
    r.entry = entry;
    r.signal = kind == RecordKind::Entering ? "-" : "SIGSEGV";
    r.file = {1234, 5678};
    r.name = name;
    return r;
}

// Any file name survives the round trip as one word, whatever its bytes.
TEST(QuarantineState, FileNamesOfAnyBytesComeBackAsWritten)
{
    const char *names[] = {"cam.so", "two words.so", "line\nbreak.so", "100%.so", "caf\xe9.so", "tab\t.so"};
    std::vector<StateRecord> records;
    for (const char *name : names)
        records.push_back(record(RecordKind::Crash, 100, "Write", name));
    const std::string text = stateText(records);
    const ParsedState parsed = parseState(text);
    EXPECT_TRUE(parsed.badLines.empty()) << text;
    EXPECT_EQ(parsed.records, records) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::ptrdiff_t(records.size() + 1)) << text;
}

// Lines that are not records are named and left out; the good ones stay.
TEST(QuarantineState, LinesNotUnderstoodAreLeftOut)
{
    const std::string good = "crash 100 SIGSEGV Write 1 1234 5678 cam.so";
    const char *bad[] = {
        "crash 100 SIGSEGV Write 1 1234 5678",           // no file
        "crash 100 SIGSEGV Write 1 1234 5678 a.so more", // a field too many
        "crush 100 SIGSEGV Write 1 1234 5678 a.so",      // no such kind
        "crash x SIGSEGV Write 1 1234 5678 a.so",        // no time
        "crash 100 SIGSEGV Write 0 1234 5678 a.so",      // no crash behind it
        "crash 100 SIG$ Write 1 1234 5678 a.so",         // no signal name
        "crash 100 SIGSEGV Write 1 1234 5678 ../a.so",   // a path, not a file name
        "crash 100 SIGSEGV Write 1 1234 5678 a%00.so",   // a NUL byte
        "crash 100 SIGSEGV Write 1 1234 5678 a%G1.so",   // a broken escape
    };
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        const ParsedState parsed = parseState("# comment\n" + good + "\n" + line + "\n");
        ASSERT_EQ(parsed.records.size(), 1u);
        EXPECT_EQ(parsed.records[0].name, "cam.so");
        EXPECT_EQ(parsed.badLines, std::vector<std::size_t>{3});
    }
}

// What the next start makes of what the last run left.
TEST(QuarantineState, SettlingQuarantinesLeftCallsAndRepeatedCrashes)
{
    const int64_t now = 10000;
    struct Case {
        const char *what;
        std::vector<StateRecord> left;
        bool quarantined;
        int count;
        const char *signal; // of the quarantine record
    } cases[] = {
        // Killed inside it without a crash line (a stop that timed out).
        {"left inside Open", {record(RecordKind::Entering, now - 5, "Open")}, true, 1, "-"},
        {"left inside Load, then its crash line",
         {record(RecordKind::Entering, now - 5, "Load"), record(RecordKind::Crash, now - 4, "Load")}, true, 1,
         "SIGSEGV"},
        {"one run-time crash", {record(RecordKind::Crash, now - 5, "Write")}, false, 0, ""},
        {"two run-time crashes", {record(RecordKind::Crash, now - 9, "Write"), record(RecordKind::Crash, now - 5, "Write")},
         false, 0, ""},
        {"three within ten minutes",
         {record(RecordKind::Crash, now - 601, "Write"), record(RecordKind::Crash, now - 300, "Read"),
          record(RecordKind::Crash, now - 1, "Write")},
         true, 3, "SIGSEGV"},
        {"three over more than ten minutes",
         {record(RecordKind::Crash, now - 602, "Write"), record(RecordKind::Crash, now - 300, "Write"),
          record(RecordKind::Crash, now - 1, "Write")},
         false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<StateRecord> settled = settleRecords(c.left, now);
        const auto quarantined = std::find_if(settled.begin(), settled.end(), [](const StateRecord &r) {
            return r.kind == RecordKind::Quarantined;
        });
        ASSERT_EQ(quarantined != settled.end(), c.quarantined);
        if (c.quarantined) {
            EXPECT_EQ(quarantined->count, c.count);
            EXPECT_EQ(quarantined->signal, c.signal);
            EXPECT_EQ(settled.size(), 1u) << "the records behind it are consumed";
        }
        // Settling what is settled changes nothing.
        EXPECT_EQ(settleRecords(settled, now), settled);
    }
    // Crashes older than the window are forgotten.
    EXPECT_TRUE(settleRecords({record(RecordKind::Crash, now - 601, "Write")}, now).empty());
}

} // namespace
