// stop_watch.cpp - says every 5 s what the stop sequence is waiting for.
#include "diagnostics/stop_watch.h"

#include <pthread.h>

#include <wx/thread.h>

#include "clock/clock.h"
#include "service/notify.h"

using zelk::monotonicMs;

namespace {
// Bounds how late a due report is noticed; begin() does not wake the watcher, so a new wait is
// found at the next look.
constexpr std::chrono::milliseconds LOOK_EVERY{100};

} // namespace

StopWatcher::StopWatcher(std::chrono::seconds reportEvery, std::function<uint64_t()> delivered,
                         std::chrono::milliseconds stopTimeout)
    : reportEvery(reportEvery), target(wxLog::GetActiveTarget()), deliveredCount(std::move(delivered))
{
    // Set before the thread starts, because the watcher uses extension; a timeout of 0 sets no
    // end.
    if (stopTimeout.count() > 0)
        extension.endAt(monotonicMs() + stopTimeout.count());
    try {
        thread = std::thread([this] { watch(); });
    } catch (const std::system_error &) {
        // Without its thread the stop simply goes unreported.
    }
}

StopWatcher::~StopWatcher()
{
    {
        // The flag changes under the mutex so the wake-up cannot fall between the watcher's check
        // and its wait. The lock is released before join, as the watcher needs it to finish.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void StopWatcher::begin(std::function<wxString()> what)
{
    std::lock_guard<std::mutex> lock(mutex);
    waitingFor = std::move(what);
    since = std::chrono::steady_clock::now();
    reported = 0;
    ++waitsBegun;
}

void StopWatcher::end()
{
    std::lock_guard<std::mutex> lock(mutex);
    waitingFor = nullptr;
}

void StopWatcher::watch()
{
    pthread_setname_np(pthread_self(), "zelk stop watch");
    // (A process that never set up the framework's threads counts every
    // thread as its main one and logs straight through anyway.)
    const bool ownTarget = !wxThread::IsMain();
    if (ownTarget)
        wxLog::SetThreadActiveTarget(target);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        wake.wait_for(lock, LOOK_EVERY);
        if (stopping)
            continue;
        // Comes before the check for a wait, so time is also asked for between waits.
        askForTimeIfProgressing();
        if (!waitingFor)
            continue;
        const auto waited = std::chrono::steady_clock::now() - since;
        // With 5 s and one report made, the next is due at 10 s.
        if (waited < reportEvery * (reported + 1))
            continue;
        ++reported;
        // Called under the mutex, so end() cannot return while the description is still reading
        // what it captured.
        const wxString what = waitingFor();
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        // Logging unlocked keeps a slow log from blocking begin() and end(); a report may
        // therefore appear just after its wait ended.
        lock.unlock();
        wxLogWarning("stop waiting %lld s for %s", seconds, what);
        service::notifyStatus(wxString::Format("stopping, waiting %lld s for %s", seconds, what).ToStdString());
        lock.lock();
    }
    if (ownTarget)
        wxLog::SetThreadActiveTarget(nullptr);
}

void StopWatcher::askForTimeIfProgressing()
{
    // Grows with each wait begun and each message delivered: 3 waits and 40 deliveries give 43.
    const uint64_t progress = waitsBegun + (deliveredCount ? deliveredCount() : 0);
    const int64_t now = monotonicMs();
    if (extension.due(now, progress))
        service::notifyExtendTimeout(extension.askFor(now));
}
