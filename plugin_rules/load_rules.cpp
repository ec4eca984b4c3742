// load_rules.cpp - the plugin directory, its listing and the ID rules of loading.
#include "plugin_rules/load_rules.h"

#include <wx/dir.h>

wxString pluginDirectoryBeside(const wxFileName &executable)
{
    return executable.GetPath(wxPATH_GET_VOLUME) + "/plugins";
}

const char *skipReason(const wxString &directory, const wxString &name)
{
    if (wxDir::Exists(directory + "/" + name))
        return "a directory";
    if (name.StartsWith("."))
        return "hidden (name starts with a dot)";
    if (!name.EndsWith(".so"))
        return "name does not end in .so";
    return nullptr;
}

bool forEachPluginFile(const wxString &directory, const std::function<void(const wxString &name)> &visit)
{
    // A missing directory simply holds no plugins: not worth a message.
    if (!wxDir::Exists(directory))
        return false;
    wxDir listing(directory);
    if (!listing.IsOpened())
        return false;
    wxString name;
    for (bool more = listing.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
         more = listing.GetNext(&name))
        if (skipReason(directory, name) == nullptr)
            visit(name);
    return true;
}

AcceptedIds::Verdict AcceptedIds::verdict(uint32_t id) const
{
    // CORE_ID is taken by the core itself: a plugin using it would share the
    // core's own hold on every payload during delivery.
    if (id == CORE_ID)
        return Verdict::CoreId;
    return holders.count(id) != 0 ? Verdict::Taken : Verdict::Free;
}

void AcceptedIds::accept(uint32_t id, const wxString &fileName)
{
    holders.emplace(id, fileName);
}

wxString AcceptedIds::holder(uint32_t id) const
{
    const auto found = holders.find(id);
    return found != holders.end() ? found->second : wxString();
}
