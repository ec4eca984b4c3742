// test_support.h - a temporary server home with fixture plugins, handles to
// the loaded fixture copies, log capture and small helpers shared by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>

#include <zelkserver/message.h>
#include "fixture/fixture_plugin.h"

// A temporary directory laid out like an installed server: plugins/ inside it,
// and the process's working directory switched into it (core.xml lands there).
class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    const std::string &path() const { return root; }
    std::string pluginsDir() const { return root + "/plugins"; }
    // The executable file name the core is constructed with.
    wxFileName exeFileName() const;
    // Copies the fixture plugin to plugins/<name> with its config.
    std::string addFixture(const std::string &name, const std::string &config);
    void writeFile(const std::string &relative, const std::string &text) const;

private:
    std::string root;
    std::string previousDirectory;
};

// One loaded copy of the fixture plugin, reached through its exports.
class FixturePlugin {
public:
    // Attaches to the copy at path; with preload it is opened if the core has
    // not loaded it yet (to set hooks that run during Load). The handle keeps
    // the copy mapped, so its record can be read after the core let it go.
    explicit FixturePlugin(const std::string &path, bool preload = false);
    ~FixturePlugin();
    FixturePlugin(const FixturePlugin &) = delete;
    FixturePlugin &operator=(const FixturePlugin &) = delete;

    bool attached() const { return handle != nullptr; }
    std::vector<FixtureCall> calls() const;
    std::vector<FixtureCall> callsTo(int entry) const;
    void setHook(int entry, FixtureHook hook, void *user);
    PostResult post(const Message &message);
    void releaseReads();
    uint32_t id() const;

private:
    void *handle = nullptr;
    FixtureCallCountFn callCount = nullptr;
    FixtureGetCallFn getCall = nullptr;
    FixtureSetHookFn setHookFn = nullptr;
    FixturePostFn postFn = nullptr;
    FixtureReleaseReadsFn releaseReadsFn = nullptr;
    FixtureIdFn idFn = nullptr;
};

// Captures log records while it is the active log target.
class LogCapture : public wxLog {
public:
    LogCapture();
    ~LogCapture() override;
    std::vector<std::pair<wxLogLevel, std::string>> records() const;
    bool contains(wxLogLevel level, const std::string &text) const;
    // The errors and warnings only (the info lines of loading left out).
    std::vector<std::pair<wxLogLevel, std::string>> problems() const;
    // Whether a record of this level contains text.
    bool mentions(wxLogLevel level, const std::string &text) const;

protected:
    // Keeps the message text itself, without the time stamp a target adds.
    void DoLogRecord(wxLogLevel level, const wxString &text, const wxLogRecordInfo &info) override;

private:
    mutable std::mutex mutex;
    std::vector<std::pair<wxLogLevel, std::string>> lines;
    wxLog *previous;
};

// A zero-filled message with size and version set.
Message makeMessage(uint32_t sourceId, uint32_t flags, uint32_t type, const void *payload = nullptr,
                    uint32_t payloadSize = 0, uint32_t requestId = 0);
PostResult makeResult();

// Asks the notice poster test plugin (tests/mqtt/notice_poster.c) of the
// server running in serverDir for count notices "tag 1" .. "tag count" and
// waits until every plugin has been handed them.
bool requestNotices(const std::string &serverDir, int count, const std::string &tag);

// Polls cond every few milliseconds until it holds or timeoutMs passed.
bool waitUntil(const std::function<bool()> &cond, int timeoutMs = 5000);
std::string readFile(const std::string &path);
// A line of the quarantine state file (crash/state_records.h) naming the
// plugin file at pluginPath as it is now: record holds the fields before the
// file's size, e.g. "quarantined 1798950000 SIGSEGV Open 1".
std::string quarantineRecord(const std::string &record, const std::string &pluginPath);
// Reads a 32-bit word from a recorded block.
uint32_t wordAt(const uint8_t *block, size_t offset);
