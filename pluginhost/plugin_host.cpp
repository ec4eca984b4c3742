// plugin_host.cpp - the plugin host's table: the start-up Reads, and the
// names and counters diagnostics reads by row.
#include "pluginhost/plugin_host.h"

#include <dlfcn.h>
#include <link.h>

#include "pluginhost/call_thread.h"

#include <algorithm>
#include <cstring>

namespace {

// Fills a fixed char field and always ends it with a zero byte. Text that is too long is cut at N
// - 1 bytes: 20 bytes into a 16-byte field keep the first 15. The cut counts bytes, so it may
// split a multi-byte character.
template <std::size_t N> void copyText(char (&field)[N], const std::string &text)
{
    const std::size_t bytes = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), bytes);
    field[bytes] = '\0';
}

// A quarantine record as plugins read it (zelkserver_quarantined_plugin).
ZelkQuarantinedPlugin quarantinedBlock(const crash::StateRecord &record)
{
    ZelkQuarantinedPlugin block = zelk_quarantined_plugin_block();
    block.crashedAt = record.time;
    block.crashes = uint32_t(record.count);
    copyText(block.entryPoint, record.entry);
    copyText(block.signal, record.signal);
    copyText(block.fileName, record.name);
    copyText(block.reason, crash::quarantineReason(record));
    return block;
}

// The loaded object (its link map) holding the code at address; null when
// the address is in none.
const void *loadedObjectAt(const void *address)
{
    Dl_info info;
    link_map *object = nullptr;
    // dladdr1 returns 0 when no loaded object contains the address. With RTLD_DL_LINKMAP it stores
    // the object's link map pointer, which serves as the object's identity: two addresses in one
    // library give the same pointer.
    if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void **>(&object), RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return object;
}

// The same link map pointer, reached from the library's handle instead of a code address, so
// callerName can compare the two directly.
const void *loadedObjectOf(const wxDynamicLibrary &library)
{
    link_map *object = nullptr;
    if (!library.IsLoaded() || dlinfo(library.GetLibHandle(), RTLD_DI_LINKMAP, &object) != 0)
        return nullptr;
    return object;
}

} // namespace

PluginHost::PluginHost(const wxFileName &exeFileName, const wxString &pluginDirectory, PluginHostPort &port,
                       std::shared_ptr<PayloadHeap> heap, Timings timings, const std::string &quarantineFile)
    : exeFileName(exeFileName), pluginDirectory(pluginDirectory), port(port), heap(std::move(heap)),
      timings(timings), quarantined(quarantineFile)
{
}

std::size_t PluginHost::startReadCalls()
{
    // The table is fixed while the scheduler runs; the count is re-read at
    // each step all the same.
    std::size_t running = 0;
    for (std::size_t index = 0; index < plugins.size(); ++index) {
        PluginEntry &row = plugins[index];
        // A row with a library counts even if it accepts no Read: three such rows, one with
        // acceptsRead 0, start two Reads and return 3.
        if (row.hasLibrary())
            ++running;
        if (row.hasLibrary() && row.info.acceptsRead != 0)
            StartReadThread(row);
    }
    return running;
}

void PluginHost::noteLoading(const wxString &fileName, const wxDynamicLibrary *library)
{
    // File name and library change under one lock, so a reader gets a matching pair. The pointer
    // is borrowed from the row being loaded, so loadPlugin must reset it to null before that row
    // can be destroyed.
    std::lock_guard<std::mutex> lock(loadingMutex);
    loadingFile = fileName;
    loadingLibrary = library;
}

PluginRowView PluginHost::pluginRow(std::size_t index)
{
    if (index >= plugins.size())
        return PluginRowView{};
    PluginEntry &row = plugins[index];
    return PluginRowView{row.fileName, row.info.id, row.statistics.get()};
}

wxString PluginHost::pluginName(uint32_t pluginId)
{
    wxString name;
    plugins.forEachLocked([&](PluginEntry &row) {
        if (name.empty() && row.info.id == pluginId)
            name = row.fileName;
    });
    // A plugin is placed in the table only after its Load returns, so an ID without a named row
    // falls back to the file being loaded. The result is empty when no Load is running either.
    if (name.empty()) {
        std::lock_guard<std::mutex> lock(loadingMutex);
        name = loadingFile;
    }
    return name;
}

std::vector<QuarantinedView> PluginHost::quarantinedPlugins()
{
    std::vector<QuarantinedView> views;
    for (const crash::StateRecord &record : quarantined.refused())
        views.push_back({wxString(record.name.c_str(), wxConvFile),
                         wxString::FromUTF8(crash::quarantineReason(record).c_str())});
    return views;
}

wxString PluginHost::callerName(const void *caller, uint32_t pluginId)
{
    // The calling code's address is tried before the ID, which is used only when the address leads
    // to no plugin.
    const void *object = loadedObjectAt(caller);
    wxString name;
    if (object != nullptr) {
        {
            // This scope releases loadingMutex before the table is walked, so the two locks are
            // never nested here.
            std::lock_guard<std::mutex> lock(loadingMutex);
            if (loadingLibrary != nullptr && loadedObjectOf(*loadingLibrary) == object)
                name = loadingFile;
        }
        if (name.empty())
            plugins.forEachLocked([&](PluginEntry &row) {
                if (name.empty() && row.hasLibrary() && loadedObjectOf(*row.library) == object)
                    name = row.fileName;
            });
    }
    return name.empty() ? pluginName(pluginId) : name;
}

std::unique_ptr<PublishedRows> PluginHost::publishedRows()
{
    std::vector<PublishedRow> rows;
    rows.reserve(plugins.size());
    for (std::size_t index = 0; index < plugins.size(); ++index) {
        const PluginEntry &entry = plugins[index];
        PublishedRow row;
        // Shared, not copied: the published row keeps seeing live counts, and they outlive the
        // table row.
        row.counters = entry.statistics;
        row.id = entry.info.id;
        // Tells whether Open could be called, not whether it succeeded: an Open that returned 5
        // gives opened true and openCode 5.
        row.opened = entry.hasLibrary() && entry.exports(ENTRY_OPEN);
        row.openCode = entry.OpenCode;
        row.loadTime = entry.LoadTime;
        row.openTime = entry.OpenTime;
        row.fileName = std::string(entry.fileName.fn_str());
        row.description = entry.description;
        rows.push_back(std::move(row));
    }
    auto published = std::make_unique<PublishedRows>(std::move(rows));
    for (const crash::StateRecord &record : quarantined.refused())
        published->quarantined.push_back(quarantinedBlock(record));
    return published;
}
