// plugin_call.cpp - the error line of a plugin call that threw.
#include "pluginhost/plugin_call.h"

#include <wx/log.h>

// Builds the error line for a call that threw, worded by whether a what() text exists; entry
// indexes the name table directly, so it must stay below ENTRY_POINT_COUNT.
void reportThrownCall(const wxString &fileName, uint32_t id, EntryPoint entry, const char *what)
{
    if (what != nullptr)
        wxLogError("plugin %s ID 0x%08X: %s ended by an exception: %s", fileName, unsigned(id),
                   ENTRY_POINT_NAMES[entry], what);
    else
        wxLogError("plugin %s ID 0x%08X: %s ended by an exception that is not a std::exception", fileName,
                   unsigned(id), ENTRY_POINT_NAMES[entry]);
}
