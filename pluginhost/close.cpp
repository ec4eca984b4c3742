// close.cpp - Close and Unload at stop.
#include "pluginhost/plugin_host.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <wx/log.h>

#include "pluginhost/plugin_call.h"

namespace {

// Marks the row so that no call thread is started for it any more.
void markUnloading(PluginEntry &row)
{
    std::lock_guard<std::mutex> lock(row.calls->mutex);
    row.unloading.store(true, std::memory_order_release);
}

// Waits until the row's call threads have returned or the deadline passed.
bool waitForCalls(PluginEntry &row, std::chrono::steady_clock::time_point deadline)
{
    CallGate &gate = *row.calls;
    std::unique_lock<std::mutex> lock(gate.mutex);
    return gate.idle.wait_until(lock, deadline, [&gate] { return gate.running == 0; });
}

// Lets go of the row's library: released when no call is inside it, else left
// mapped for good. Either way later call threads no longer reach the core.
// The row is changed under the table's mutex, as the request fan-out looks at
// its library; the library itself is closed after (its destructors are plugin
// code, run with no core lock held).
bool releaseLibrary(PluginTable &table, PluginEntry &row)
{
    bool released = false;
    std::unique_ptr<wxDynamicLibrary> library;
    table.locked([&] {
        CallGate &gate = *row.calls;
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.heap = nullptr;
        released = gate.running == 0;
        library = std::move(row.library);
    });
    if (!released)
        library->Detach();
    return released;
}

void callUnload(PluginEntry &row)
{
    if (!row.exports(ENTRY_UNLOAD))
        return;
    UnloadRequest request{sizeof(UnloadRequest), PLUGIN_BLOCK_VERSION};
    UnloadResponse response{sizeof(UnloadResponse), PLUGIN_BLOCK_VERSION, 0};
    callPlugin(row, ENTRY_UNLOAD, &request, &response);
}

void callClose(PluginEntry &row)
{
    if (!row.exports(ENTRY_CLOSE))
        return;
    CloseRequest request{sizeof(CloseRequest), PLUGIN_BLOCK_VERSION, 0};
    CloseResponse response{sizeof(CloseResponse), PLUGIN_BLOCK_VERSION, 0};
    callPlugin(row, ENTRY_CLOSE, &request, &response);
}

} // namespace

void PluginHost::ClosePlugins()
{
    if (!plugins.empty())
        plugins.sortIntoCloseOrder();
    for (std::size_t index = 0; index < plugins.size(); ++index) {
        PluginEntry &row = plugins[index];
        if (!row.hasLibrary())
            continue;
        row.readCallThread = nullptr;
        const StopWait wait = port.watchStop([&row] { return "Close of plugin " + row.fileName; });
        callClose(row);
    }
}

void PluginHost::UnloadPlugins()
{
    using Clock = std::chrono::steady_clock;
    // One grace period for the whole pass: every row stops taking calls at
    // once, so that the calls of all rows run out together, and each row's
    // wait before its Unload ends at the same deadline. A call that returns
    // only when its own plugin is unloaded then costs the pass one grace
    // period, not one per plugin.
    for (std::size_t index = 0; index < plugins.size(); ++index) {
        if (plugins[index].hasLibrary())
            markUnloading(plugins[index]);
    }
    const Clock::time_point deadline = Clock::now() + timings.callGracePeriod;
    for (std::size_t index = 0; index < plugins.size(); ++index) {
        PluginEntry &row = plugins[index];
        if (!row.hasLibrary())
            continue;
        row.ioctlCallThread = nullptr;
        const StopWait wait = port.watchStop([&row] { return "Unload of plugin " + row.fileName; });
        waitForCalls(row, deadline);
        callUnload(row);
        waitForCalls(row, std::max(deadline, Clock::now() + timings.unloadSettle));
        if (!releaseLibrary(plugins, row))
            wxLogWarning("plugin %s still inside a call after its unload, library left loaded",
                         row.fileName);
    }
    plugins.clear();
}
