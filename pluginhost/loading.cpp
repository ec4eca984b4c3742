// loading.cpp - discovery and loading of the plugins beside the executable.
#include "core/core.h"

#include <chrono>
#include <memory>
#include <set>

#include <wx/dir.h>
#include <wx/dynlib.h>
#include <wx/log.h>

#include "pluginhost/call_thread.h"

namespace {

// The plugin placed before every other in the table.
constexpr uint32_t FRONT_PLUGIN_ID = 0x00060000u;

int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Opens the library as the path says (no extension added; resolved at once,
// local). A file that is not a loadable library is skipped without a message,
// the framework's own report included (wxDL_QUIET changes only that).
std::unique_ptr<wxDynamicLibrary> openLibrary(const wxString &path)
{
    auto library = std::make_unique<wxDynamicLibrary>();
    if (!library->Load(path, wxDL_VERBATIM | wxDL_QUIET))
        return nullptr;
    return library;
}

// Resolves the eight exports in entry order; a missing one stays null. The
// raw lookup, since a missing optional export is not an error to report.
void resolveExports(const wxDynamicLibrary &library, void *entryPoints[ENTRY_POINT_COUNT])
{
    for (int entry = 0; entry < ENTRY_POINT_COUNT; ++entry)
        entryPoints[entry] = library.RawGetSymbol(ENTRY_POINT_NAMES[entry]);
}

// Calls Load with fresh blocks; the row keeps the time spent inside.
int32_t callLoad(Core &core, PluginEntry &row, PluginInfo &info)
{
    LoadContext context{sizeof(LoadContext), LOAD_CONTEXT_VERSION, &core, &PostFunction};
    info = PluginInfo{};
    info.size = sizeof(PluginInfo);
    info.version = PLUGIN_BLOCK_VERSION;
    const int64_t before = monotonicMs();
    const int32_t result = row.entry<LoadFunction>(ENTRY_LOAD)(&context, &info);
    row.LoadTime = monotonicMs() - before;
    return result;
}

// Loads one listed file and places it in the table if it is accepted.
void loadPlugin(Core &core, const wxString &directory, const wxString &name, std::set<uint32_t> &loadedIds)
{
    auto row = std::make_unique<PluginEntry>();
    row->library = openLibrary(directory + "/" + name);
    if (!row->library)
        return;
    resolveExports(*row->library, row->entryPoints);
    if (!row->exports(ENTRY_LOAD))
        return; // the library is released with the row

    PluginInfo info;
    const int32_t result = callLoad(core, *row, info);
    if (result != 0 || info.error != 0) {
        wxLogError("plugin %s load returned %d error %d", name, int(result), int(info.error));
        return;
    }
    // CORE_ID is taken by the core itself: a plugin using it would share the
    // core's own hold on every payload during delivery.
    if (info.id == CORE_ID || loadedIds.count(info.id) != 0) {
        wxLogWarning("plugin %s ID 0x%08lX already loaded", name, static_cast<unsigned long>(info.id));
        // Its Load may have started threads that run its code: the library
        // stays mapped, and nothing else of it is called.
        row->library->Detach();
        return;
    }

    loadedIds.insert(info.id);
    row->info = info;
    row->fileName = name;
    row->calls->heap = &core.payloads();
    // Before the row is in the table: the plugin sees Load, then this call,
    // then Open.
    if (info.startIoctlThread != 0)
        StartIoctlThread(*row);
    core.pluginTable().place(std::move(row), info.id == FRONT_PLUGIN_ID);
}

} // namespace

bool Core::LoadPlugins()
{
    const wxString directory = exeFileName.GetPath(wxPATH_GET_VOLUME) + "/plugins";
    // A missing directory simply holds no plugins: not worth a message.
    if (!wxDir::Exists(directory))
        return false;
    wxDir listing(directory);
    if (!listing.IsOpened())
        return false;
    // IDs accepted in this pass; the duplicate test looks only here.
    std::set<uint32_t> loadedIds;
    wxString name;
    for (bool more = listing.GetFirst(&name, "*.so", wxDIR_FILES); more; more = listing.GetNext(&name))
        loadPlugin(*this, directory, name, loadedIds);
    return true;
}
