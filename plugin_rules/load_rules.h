// load_rules.h - which files are plugins, in which order they load, and which are accepted.
//
// The server's loading and the inspection tool both decide by these rules, so
// the tool tells what the server would do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <wx/filename.h>
#include <wx/string.h>

#include <zelkserver/plugin_api.h>

// Export names by EntryPoint number: the exports the server looks up in a
// library.
inline constexpr const char *ENTRY_POINT_NAMES[ENTRY_POINT_COUNT] = ENTRY_POINT_NAME_LIST;

// The plugin placed before every other in the table.
inline constexpr uint32_t FRONT_PLUGIN_ID = 0x00060000u;

// The plugin directory beside an executable: its directory, then "/plugins".
wxString pluginDirectoryBeside(const wxFileName &executable);

// Why the server does not take the entry name of directory for a plugin, in
// the words the inspection tool shows: "a directory", "hidden (name starts
// with a dot)" or "name does not end in .so"; null when it takes it (a
// non-hidden entry whose name ends in ".so" and is no directory). Directory
// and name are the file system's bytes.
const char *skipReason(const std::string &directory, const std::string &name);

// Calls visit with each file name the server takes for a plugin (those
// skipReason lets through), in the order it loads them: listing order
// (unsorted). Directory and names are the file system's bytes, never
// converted (a name that is no UTF-8 is opened as it is, and shown with
// escapedFileName). False when the directory does not exist or cannot be
// opened: it then holds no plugins.
bool forEachPluginFile(const std::string &directory, const std::function<void(const std::string &name)> &visit);

// Load's answer accepts the plugin only with result 0 and error word 0.
inline bool loadSucceeded(int32_t result, const PluginInfo &info)
{
    return result == 0 && info.error == 0;
}

// Whether an accepted plugin goes before every plugin accepted earlier.
inline bool placedFirst(uint32_t id)
{
    return id == FRONT_PLUGIN_ID;
}

// The IDs accepted in one loading pass, with the file that holds each.
class AcceptedIds {
public:
    enum class Verdict {
        Free,   // may be accepted
        CoreId, // CORE_ID, the core's own
        Taken,  // held by a plugin accepted earlier in the pass
    };
    Verdict verdict(uint32_t id) const;
    void accept(uint32_t id, const wxString &fileName);
    // The file holding id; empty when none does.
    wxString holder(uint32_t id) const;

private:
    std::map<uint32_t, wxString> holders;
};

// What the server makes of Load's answer, given the IDs accepted before it
// in the pass: the first rule that refuses it decides.
enum class LoadVerdict {
    Failed,   // Load returned other than 0, or set its error word
    CoreId,   // the ID is CORE_ID, the core's own
    IdTaken,  // a plugin accepted earlier in the pass holds the ID
    Accepted, // the plugin goes into the table
};
LoadVerdict loadVerdict(int32_t result, const PluginInfo &info, const AcceptedIds &accepted);
