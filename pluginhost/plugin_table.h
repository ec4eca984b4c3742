// plugin_table.h - the core's record of each loaded plugin, and the table of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/dynlib.h>
#include <wx/string.h>

#include "statistics/plugin_counts.h"
#include "memory/payload_heap.h"
#include <zelkserver/plugin_api.h>
#include "crash/plugin_code.h"
#include "plugin_rules/load_rules.h"
#include "plugin_rules/plugin_description_text.h"

// What a row shares with the call threads started for it. A call thread holds
// its own reference, so the gate outlives the row when a call outlasts the
// stop: the thread's last touch (lowering the count) never finds it gone.
struct CallGate {
    std::mutex mutex;
    std::condition_variable idle; // notified when running drops to 0
    int running = 0;              // call threads whose plugin call has not returned
    // Where the threads' private payload copies come from; null once the
    // core has let go of the row. Each thread keeps its own reference to the
    // heap of its copy, so the copy goes back there even after the core.
    std::shared_ptr<PayloadHeap> heap;
};

// One row of the plugin table. Rows are heap objects: a row's address never
// changes while the table grows or is sorted, so call threads and the request
// fan-out may refer to it.
struct PluginEntry {
    std::unique_ptr<wxDynamicLibrary> library;
    void *entryPoints[ENTRY_POINT_COUNT] = {};
    // Records of the call threads started for this row. Only ever compared
    // with null: those threads delete themselves and may already be gone.
    const void *ioctlCallThread = nullptr;
    const void *readCallThread = nullptr;
    PluginInfo info{};
    wxString fileName; // as the directory listing gave it, without directory
    int32_t OpenCode = 0;
    int64_t LoadTime = 0; // milliseconds inside Load
    int64_t OpenTime = 0; // milliseconds inside Open
    // Running call threads of this row, recorded or not.
    std::shared_ptr<CallGate> calls = std::make_shared<CallGate>();
    // Set (under the gate's mutex) before the row's Unload; from then on no
    // call thread is started for it and the request fan-out skips it.
    std::atomic<bool> unloading{false};
    // Its calls and posts, for the statistics; shared with the rows the
    // statistics publish, which may outlive the row.
    const std::shared_ptr<PluginStatistics> statistics = std::make_shared<PluginStatistics>();
    PluginDescriptionText description; // its zelkserver_plugin_description, if any
    crash::FileIdentity file;           // the file as loaded (size, mtime), for the quarantine

    bool hasLibrary() const { return library != nullptr; }
    bool exports(EntryPoint entry) const { return entryPoints[entry] != nullptr; }
    template <class Function> Function entry(EntryPoint which) const
    {
        return reinterpret_cast<Function>(entryPoints[which]);
    }
    int runningCallCount() const
    {
        std::lock_guard<std::mutex> lock(calls->mutex);
        return calls->running;
    }
};

// The ordered sequence of rows. Plugins may post requests from their own
// threads while the table grows at load or is sorted and emptied at stop, so
// every change and the request fan-out walk take the table's mutex; it is
// never held while a plugin is called. The delivery and scheduler threads run
// only while the table is fixed and read it by index without the mutex.
class PluginTable {
public:
    std::size_t size() const { return rows.size(); }
    PluginEntry &operator[](std::size_t index) { return *rows[index]; }
    bool empty() const { return rows.empty(); }

    // Appends the row, or puts it before every other row.
    void place(std::unique_ptr<PluginEntry> row, bool atFront);
    // Sorts into close order: descending unsigned mask 5.
    void sortIntoCloseOrder();
    // Removes every row.
    void clear();

    // Walks the rows in table order under the table's mutex.
    template <class Visit> void forEachLocked(Visit &&visit)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &row : rows)
            visit(*row);
    }

    // Runs change() under the table's mutex: for changes to a row that the
    // request fan-out reads (its library).
    template <class Change> void locked(Change &&change)
    {
        std::lock_guard<std::mutex> lock(mutex);
        change();
    }

private:
    std::mutex mutex;
    std::vector<std::unique_ptr<PluginEntry>> rows;
};
