// bus_helpers.h - a running core with fixture plugins, and small helpers for
// the message bus tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/bus.h"
#include "support/test_support.h"

// A core over a test home, started on construction and stopped at the end
// (or earlier by stop()).
class RunningCore {
public:
    explicit RunningCore(const TestHome &home) : core(home.exeFileName()) { core.Start(); }
    ~RunningCore() { stop(); }
    void stop()
    {
        if (running)
            core.Stop();
        running = false;
    }
    Core core;

private:
    bool running = true;
};

// The text of a recorded call's payload (its first bytes).
inline std::string payloadText(const FixtureCall &call)
{
    if (call.payload == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char *>(call.payloadBytes),
                       std::min<uint32_t>(call.payloadSize, FIXTURE_PAYLOAD_BYTES));
}

// A message whose payload points into text: text must live until the post.
inline Message textMessage(uint32_t sourceId, uint32_t flags, uint32_t type, const std::string &text,
                           uint32_t requestId = 0)
{
    return makeMessage(sourceId, flags, type, text.data(), uint32_t(text.size()), requestId);
}

inline PostResult postTo(Core &core, const Message &message)
{
    PostResult result = makeResult();
    core.postMessage(&message, &result);
    return result;
}

inline Message releaseOf(const void *payload, uint32_t holder)
{
    return makeMessage(holder, FLAG_RELEASE, 0, payload, 0);
}

// Calls of one entry point whose payload reads text.
inline std::vector<FixtureCall> callsCarrying(const FixturePlugin &plugin, int entry,
                                              const std::string &text)
{
    std::vector<FixtureCall> found;
    for (const FixtureCall &call : plugin.callsTo(entry))
        if (payloadText(call) == text)
            found.push_back(call);
    return found;
}

// Every bus copy made so far has been freed.
inline bool allCopiesFreed(Core &core)
{
    return waitUntil([&] { return core.bus().payloads().copiesFreed() == core.bus().payloads().copiesMade(); });
}

// Holds a plugin's call inside until the test lets it go: set hold as the
// hook of an entry point, with the HeldCall as its user pointer.
struct HeldCall {
    std::mutex mutex;
    std::condition_variable released;
    bool letGo = false;
    std::atomic<bool> inside{false};

    static void hold(void *, void *, void *user)
    {
        auto *held = static_cast<HeldCall *>(user);
        held->inside = true;
        std::unique_lock<std::mutex> lock(held->mutex);
        held->released.wait(lock, [held] { return held->letGo; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            letGo = true;
        }
        released.notify_all();
    }
};
