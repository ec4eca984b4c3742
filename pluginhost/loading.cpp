// loading.cpp - discovery and loading of the plugins beside the executable.
#include "pluginhost/plugin_host.h"

#include <chrono>
#include <ctime>
#include <dlfcn.h>
#include <memory>
#include <optional>

#include <wx/dynlib.h>
#include <wx/log.h>

#include "clock/clock.h"
#include "crash/plugin_code.h"
#include "crash/quarantine.h"
#include "pluginhost/call_thread.h"
#include "plugin_rules/load_rules.h"
#include "pluginhost/plugin_call.h"
#include "text/control_bytes.h"

using zelk::monotonicMs;

namespace {

// Opens the library at the path's bytes as the directory gave them (no
// conversion, no extension added; resolved at once, local). Null when it is
// no loadable library; dlerror() then says why.
std::unique_ptr<wxDynamicLibrary> openLibrary(const std::string &path)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    auto library = std::make_unique<wxDynamicLibrary>();
    library->Attach(handle);
    return library;
}

// Resolves the eight exports in entry order; a missing one stays null. The
// raw lookup, since a missing optional export is not an error to report.
void resolveExports(const wxDynamicLibrary &library, void *entryPoints[ENTRY_POINT_COUNT])
{
    for (int entry = 0; entry < ENTRY_POINT_COUNT; ++entry)
        entryPoints[entry] = library.RawGetSymbol(ENTRY_POINT_NAMES[entry]);
}

// Why the last library failed to load, in the dynamic loader's own words
// (for example the undefined symbol's name).
wxString loaderError()
{
    const char *error = dlerror();
    return error != nullptr ? wxString(error) : wxString("not a loadable library");
}

// The exports the row has, by name, in entry order.
wxString exportList(const PluginEntry &row)
{
    wxString names;
    for (int entry = 0; entry < ENTRY_POINT_COUNT; ++entry)
        if (row.exports(EntryPoint(entry)))
            names += wxString(names.empty() ? "" : " ") + ENTRY_POINT_NAMES[entry];
    return names;
}

// The description for the load line; its bytes as Latin-1 where they are no
// UTF-8, so that nothing is lost.
wxString describedText(const PluginDescriptionText &description)
{
    const std::string line = descriptionLine(description);
    const wxString text = wxString::FromUTF8(line.c_str());
    return text.empty() && !line.empty() ? wxString(line.c_str(), wxConvISO8859_1) : text;
}

// Calls Load with fresh blocks; the row keeps the time spent inside.
int32_t callLoad(LoadContext context, PluginEntry &row, const wxString &name, PluginInfo &info)
{
    info = PluginInfo{};
    info.size = sizeof(PluginInfo);
    info.version = PLUGIN_BLOCK_VERSION;
    const int64_t before = monotonicMs();
    const int32_t result =
        callPlugin(name, info.id, ENTRY_LOAD, row.entry<LoadFunction>(ENTRY_LOAD), &context, &info);
    row.LoadTime = monotonicMs() - before;
    return result;
}

// The second line of a refused ID: who has it.
void logIdHolder(const wxString &name, uint32_t id, LoadVerdict verdict, const AcceptedIds &loadedIds)
{
    if (verdict == LoadVerdict::CoreId)
        wxLogWarning("plugin %s ID 0x%08X is the core's own ID", name, unsigned(id));
    else
        wxLogWarning("plugin %s ID 0x%08X is held by %s", name, unsigned(id), loadedIds.holder(id));
}

// The record of the plugin the loading thread is inside, from its dlopen
// (its constructors run there) to the return of its Load.
class EnteredForLoad {
public:
    EnteredForLoad(crash::Quarantine &quarantine, const std::string &name, const crash::FileIdentity &file)
        : quarantine(quarantine)
    {
        quarantine.entering(name, file, ENTRY_LOAD);
    }
    ~EnteredForLoad() { quarantine.left(); }
    EnteredForLoad(const EnteredForLoad &) = delete;
    EnteredForLoad &operator=(const EnteredForLoad &) = delete;

private:
    crash::Quarantine &quarantine;
};

// A plugin that crashed the server before stays out: refused before its
// library is opened, so none of its code runs.
bool quarantined(PluginHost &host, const wxString &name, const std::string &bytes, const crash::FileIdentity &file)
{
    const crash::StateRecord *record = host.quarantine().verdict(bytes, file);
    if (record == nullptr)
        return false;
    wxLogError("plugin %s quarantined: %s; not loaded. To try it again: zelkserver --clear-quarantine %s", name,
               wxString::FromUTF8(crash::quarantineReason(*record).c_str()), name);
    return true;
}

// Loads one listed file and places it in the table if it is accepted.
// name is the file's name as shown (escapedFileName of its bytes).
void loadPlugin(PluginHost &host, const LoadContext &context, const std::shared_ptr<PayloadHeap> &heap,
                const std::string &path, const wxString &name, AcceptedIds &loadedIds)
{
    auto row = std::make_unique<PluginEntry>();
    const std::string bytes = path.substr(path.rfind('/') + 1);
    crash::identityOf(path, row->file);
    if (quarantined(host, name, bytes, row->file))
        return;
    std::optional<EnteredForLoad> entered(std::in_place, host.quarantine(), bytes, row->file);
    row->library = openLibrary(path);
    if (!row->library) {
        wxLogWarning("plugin %s skipped: %s", name, loaderError());
        return;
    }
    resolveExports(*row->library, row->entryPoints);
    if (!row->exports(ENTRY_LOAD)) {
        wxLogWarning("plugin %s skipped: no Load export", name);
        return; // the library is released with the row
    }

    // The crash handler names the plugin by its code from here on.
    crash::recordPluginCode(row->entryPoints[ENTRY_LOAD], bytes.c_str(), row->file);
    PluginInfo info;
    // Said before the call, so that a Load that takes the process down
    // leaves its file named in the last line of the log.
    wxLogMessage("loading plugin %s", name);
    host.noteLoading(name, row->library.get()); // names its log lines during its Load
    const int32_t result = callLoad(context, *row, name, info);
    entered.reset();
    host.noteLoading(wxString(), nullptr);
    const LoadVerdict verdict = loadVerdict(result, info, loadedIds);
    if (verdict == LoadVerdict::Failed) {
        wxLogError("plugin %s load returned %d error %d", name, int(result), int(info.error));
        // As for a refused duplicate: a failed Load may have left threads
        // running the library's code, so it stays mapped.
        row->library->Detach();
        return;
    }
    if (verdict != LoadVerdict::Accepted) {
        wxLogWarning("plugin %s ID 0x%08lX already loaded", name, static_cast<unsigned long>(info.id));
        logIdHolder(name, info.id, verdict, loadedIds);
        // Its Load may have started threads that run its code: the library
        // stays mapped, and nothing else of it is called.
        row->library->Detach();
        return;
    }

    loadedIds.accept(info.id, name);
    row->info = info;
    row->fileName = name;
    row->description = describedBy(row->library->RawGetSymbol(ZELK_PLUGIN_DESCRIPTION_SYMBOL));
    const wxString described = describedText(row->description);
    wxLogMessage("plugin %s ID 0x%08X loaded, exports %s%s", name, unsigned(info.id), exportList(*row),
                 described.empty() ? wxString() : "; " + described);
    // Source 0 is what marks a request: this plugin's own messages are taken
    // for requests and never delivered as its messages.
    if (info.id == 0)
        wxLogWarning("plugin %s has ID 0: every message it posts with its own ID as the source is taken "
                     "as a request",
                     name);
    row->calls->heap = heap;
    // Before the row is in the table: the plugin sees Load, then this call,
    // then Open.
    if (info.startIoctlThread != 0)
        StartIoctlThread(*row);
    host.table().place(std::move(row), placedFirst(info.id));
}

} // namespace

bool PluginHost::LoadPlugins()
{
    const std::string directory(pluginDirectory.fn_str());
    const LoadContext context = port.loadContext();
    quarantined.begin(int64_t(std::time(nullptr)));
    // IDs accepted in this pass; the duplicate test looks only here.
    AcceptedIds loadedIds;
    return forEachPluginFile(directory, [&](const std::string &file) {
        const wxString shown = wxString::FromUTF8(escapedFileName(file));
        loadPlugin(*this, context, heap, directory + "/" + file, shown, loadedIds);
    });
}
