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

const char *const EXPORT_NAMES[ENTRY_POINT_COUNT] = {"Load", "Unload", "Open",  "Close",
                                                     "Read", "Write",  "Seek", "IOCTL"};

int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Opens the library as the path says (no extension added). A file that is not
// a loadable library is skipped without a message: the framework's own report
// is silenced as well.
std::unique_ptr<wxDynamicLibrary> openLibrary(const wxString &path)
{
    auto library = std::make_unique<wxDynamicLibrary>();
    wxLogNull quiet;
    if (!library->Load(path, wxDL_VERBATIM))
        return nullptr;
    return library;
}

// Resolves the eight exports in entry order; a missing one stays null.
void resolveExports(const wxDynamicLibrary &library, void *entryPoints[ENTRY_POINT_COUNT])
{
    wxLogNull quiet; // a missing optional export is not an error
    for (int entry = 0; entry < ENTRY_POINT_COUNT; ++entry) {
        bool found = false;
        void *address = library.GetSymbol(EXPORT_NAMES[entry], &found);
        entryPoints[entry] = found ? address : nullptr;
    }
}

// Keeps a refused library mapped: its Load may have started threads that run
// its code. The object goes, the mapping stays.
void keepMapped(std::unique_ptr<wxDynamicLibrary> library)
{
    library->Detach();
}

} // namespace

bool Core::LoadPlugins()
{
    const wxString directory = exeFileName.GetPath(wxPATH_GET_VOLUME) + "/plugins";
    std::unique_ptr<wxDir> listing;
    {
        wxLogNull quiet; // a missing directory simply holds no plugins
        listing = std::make_unique<wxDir>(directory);
        if (!listing->IsOpened())
            return false;
    }

    std::set<uint32_t> loadedIds;
    wxString name;
    for (bool more = listing->GetFirst(&name, "*.so", wxDIR_FILES); more; more = listing->GetNext(&name)) {
        auto row = std::make_unique<PluginEntry>();
        row->library = openLibrary(directory + "/" + name);
        if (!row->library)
            continue;
        resolveExports(*row->library, row->entryPoints);
        if (!row->exports(ENTRY_LOAD))
            continue; // the library is released with the row

        LoadContext context{sizeof(LoadContext), LOAD_CONTEXT_VERSION, this, &PostFunction};
        PluginInfo info{};
        info.size = sizeof(PluginInfo);
        info.version = PLUGIN_BLOCK_VERSION;
        const int64_t before = monotonicMs();
        const int32_t result = row->entry<LoadFunction>(ENTRY_LOAD)(&context, &info);
        row->LoadTime = monotonicMs() - before;

        if (result != 0 || info.error != 0) {
            wxLogError("plugin %s load returned %d error %d", name, int(result), int(info.error));
            continue;
        }
        // CORE_ID is taken by the core itself: a plugin using it would share
        // the core's own hold on every payload during delivery.
        if (info.id == CORE_ID || loadedIds.count(info.id) != 0) {
            wxLogWarning("plugin %s ID 0x%08lX already loaded", name, static_cast<unsigned long>(info.id));
            keepMapped(std::move(row->library));
            continue;
        }

        loadedIds.insert(info.id);
        row->info = info;
        row->fileName = name;
        row->calls->heap = &payloadHeap;
        if (info.startIoctlThread != 0)
            StartIoctlThread(*row);
        plugins.place(std::move(row), info.id == FRONT_PLUGIN_ID);
    }
    return true;
}
