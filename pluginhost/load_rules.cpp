// load_rules.cpp - the plugin directory, its listing and the ID rules of loading.
#include "pluginhost/load_rules.h"

#include <dirent.h>
#include <sys/stat.h>

wxString pluginDirectoryBeside(const wxFileName &executable)
{
    return executable.GetPath(wxPATH_GET_VOLUME) + "/plugins";
}

namespace {

bool endsWith(const std::string &name, const std::string &end)
{
    return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// A plain file (a symbolic link to one counts) named "*.so", not hidden.
bool isPluginFile(const std::string &directory, const std::string &name)
{
    struct stat file {};
    return name[0] != '.' && endsWith(name, ".so") && ::stat((directory + "/" + name).c_str(), &file) == 0 &&
           S_ISREG(file.st_mode);
}

} // namespace

bool forEachPluginFile(const std::string &directory, const std::function<void(const std::string &name)> &visit)
{
    // A missing directory simply holds no plugins: not worth a message.
    DIR *listing = ::opendir(directory.c_str());
    if (listing == nullptr)
        return false;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (isPluginFile(directory, name))
            visit(name);
    }
    ::closedir(listing);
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
