// supervision_fakes.h - a host driven by the test (clock, allocator, RAM) and
// readers for what an observing fixture plugin received from the core.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "supervision/host_probe.h"
#include "support/test_support.h"

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// Replaces a core's host probe. Must outlive the threads that read it.
struct FakeHost {
    std::atomic<time_t> clock{1700000000};
    std::atomic<bool> ticking{false};       // every clock read advances 1 s
    std::atomic<uint64_t> allocated{0};
    std::atomic<bool> allocatorWorks{true};
    std::atomic<int> clockReads{0};
    std::atomic<int> samples{0};
    std::atomic<time_t> lastRead{0};   // value of the latest clock read
    std::atomic<int> readsOfLast{0};   // reads in a row that returned it
    bool ramKnown = true;
    uint64_t ram = 8 * GiB;

    // While held, a clock read blocks: the scheduler thread is held up.
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool held = false;
    int heldReaders = 0;

    void install(HostProbe &probe)
    {
        probe.now = [this] {
            {
                std::unique_lock<std::mutex> lock(holdMutex);
                ++heldReaders;
                holdChanged.notify_all();
                holdChanged.wait(lock, [this] { return !held; });
                --heldReaders;
            }
            const time_t now = ticking ? clock.fetch_add(1) + 1 : clock.load();
            if (now != lastRead.load()) {
                readsOfLast = 0;
                lastRead = now;
            }
            readsOfLast.fetch_add(1);
            clockReads.fetch_add(1);
            return now;
        };
        probe.allocatedBytes = [this](uint64_t &bytes) {
            samples.fetch_add(1);
            bytes = allocated.load();
            return allocatorWorks.load();
        };
        probe.totalRam = [this](uint64_t &bytes) {
            bytes = ram;
            return ramKnown;
        };
    }

    // Holds the next clock read until release(); true once a reader waits.
    bool holdNextRead()
    {
        std::unique_lock<std::mutex> lock(holdMutex);
        held = true;
        return holdChanged.wait_for(lock, std::chrono::seconds(5), [this] { return heldReaders > 0; });
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            held = false;
        }
        holdChanged.notify_all();
    }

    // Waits until n clock reads in a row have returned value.
    bool waitReadsOf(time_t value, int n, int timeoutMs = 5000)
    {
        return waitUntil([&] { return lastRead.load() == value && readsOfLast.load() >= n; }, timeoutMs);
    }

    // Waits until the scheduler has read the clock n more times.
    bool waitClockReads(int n, int timeoutMs = 5000)
    {
        const int target = clockReads.load() + n;
        return waitUntil([&] { return clockReads.load() >= target; }, timeoutMs);
    }
};

// Config of a fixture that receives every core notice: texts and state
// documents through Write, the setting document through IOCTL operation 2.
inline std::string observerConfig(uint32_t id = 0x100)
{
    return "id " + std::to_string(id) +
           "\nacceptsWrite 1\nmask2 0x02000010\nmask6 0x02000002\n";
}

inline std::string payloadText(const FixtureCall &call)
{
    const uint32_t size = call.payloadSize < FIXTURE_PAYLOAD_BYTES ? call.payloadSize : FIXTURE_PAYLOAD_BYTES;
    return std::string(reinterpret_cast<const char *>(call.payloadBytes), size);
}

// Payloads of the Write calls whose message had the given flags and type.
inline std::vector<std::string> writtenTexts(const FixturePlugin &plugin, uint32_t flags, uint32_t type)
{
    std::vector<std::string> texts;
    for (const FixtureCall &call : plugin.callsTo(ENTRY_WRITE)) {
        WriteRequest request;
        std::memcpy(&request, call.request, sizeof request);
        if (request.flags == flags && request.type == type && request.sourceId == CORE_ID)
            texts.push_back(payloadText(call));
    }
    return texts;
}

inline std::vector<std::string> noticeTexts(const FixturePlugin &plugin)
{
    return writtenTexts(plugin, FLAG_MASK6, TYPE_TEXT);
}

inline std::vector<std::string> stateDocuments(const FixturePlugin &plugin)
{
    return writtenTexts(plugin, FLAG_MASK2, TYPE_XML_DOCUMENT);
}

// Payloads of the documents delivered through IOCTL operation 2.
inline std::vector<std::string> ioctlDocuments(const FixturePlugin &plugin)
{
    std::vector<std::string> texts;
    for (const FixtureCall &call : plugin.callsTo(ENTRY_IOCTL)) {
        IoctlRequest request;
        std::memcpy(&request, call.request, sizeof request);
        if (request.operation == IOCTL_DELIVER_OTHERS)
            texts.push_back(payloadText(call));
    }
    return texts;
}

inline std::string stateDocument(int throttling, long long time)
{
    return "<?xml ?><Zelk><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" Time=\"" + std::to_string(time) + "\" /></Zelk>";
}

inline std::string settingDocument(int throttling)
{
    return "<?xml ?><Zelk Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"" +
           std::to_string(throttling) + "\" /></Zelk>";
}
