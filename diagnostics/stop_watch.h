// stop_watch.h - says every 5 s what the stop sequence is waiting for.
//
// The stop runs on the main thread and may wait without limit: for the
// delivery thread (held up inside a plugin), for a Close or an Unload. A
// StopWatcher runs a small thread for the length of the stop; each wait is a
// StopWait scope, and while one lasts the watcher logs its description at
// every multiple of its report period (5 s, 10 s, 15 s... by default). It
// logs straight to the process's log target, since the main thread, which
// would otherwise write other threads' records, is busy.
// Under a service manager it also tells the manager what the stop waits for
// (the status line) and asks for more time while the stop makes progress
// (service/stop_extension.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <wx/log.h>
#include <wx/string.h>

#include "service/stop_extension.h"

class StopWatcher {
public:
    // A wait in progress is reported every reportEvery; delivered counts the
    // messages delivered so far (progress of the stop).
    // With a stop timeout, no extension is asked for past it (from now).
    explicit StopWatcher(std::chrono::seconds reportEvery, std::function<uint64_t()> delivered = nullptr,
                         std::chrono::milliseconds stopTimeout = std::chrono::milliseconds(0));
    ~StopWatcher();
    StopWatcher(const StopWatcher &) = delete;
    StopWatcher &operator=(const StopWatcher &) = delete;

    void begin(std::function<wxString()> what);
    void end();

private:
    void watch();
    // Watcher thread, under the mutex.
    void askForTimeIfProgressing();

    const std::chrono::seconds reportEvery;
    wxLog *target;
    std::function<uint64_t()> deliveredCount;
    uint64_t waitsBegun = 0;
    StopExtension extension;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::function<wxString()> waitingFor;
    std::chrono::steady_clock::time_point since;
    int reported = 0; // reports made for the current wait
    std::thread thread;
};

// One wait of the stop; reported while it lasts. Does nothing without a watcher.
class StopWait {
public:
    StopWait(StopWatcher *watcher, std::function<wxString()> what) : watcher(watcher)
    {
        if (watcher != nullptr)
            watcher->begin(std::move(what));
    }
    ~StopWait()
    {
        if (watcher != nullptr)
            watcher->end();
    }
    StopWait(StopWait &&other) noexcept : watcher(other.watcher) { other.watcher = nullptr; }
    StopWait(const StopWait &) = delete;
    StopWait &operator=(const StopWait &) = delete;

private:
    StopWatcher *watcher;
};
