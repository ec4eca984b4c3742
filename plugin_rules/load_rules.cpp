// load_rules.cpp - the plugin directory, its listing and the ID rules of loading.
#include "plugin_rules/load_rules.h"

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

} // namespace

const char *skipReason(const std::string &directory, const std::string &name)
{
    struct stat entry {};
    if (::stat((directory + "/" + name).c_str(), &entry) == 0 && S_ISDIR(entry.st_mode))
        return "a directory";
    if (!name.empty() && name[0] == '.')
        return "hidden (name starts with a dot)";
    if (!endsWith(name, ".so"))
        return "name does not end in .so";
    return nullptr;
}

bool forEachPluginFile(const std::string &directory, const std::function<void(const std::string &name)> &visit)
{
    // A missing directory simply holds no plugins: not worth a message.
    DIR *listing = ::opendir(directory.c_str());
    if (listing == nullptr)
        return false;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && skipReason(directory, name) == nullptr)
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

LoadVerdict loadVerdict(int32_t result, const PluginInfo &info, const AcceptedIds &accepted)
{
    if (!loadSucceeded(result, info))
        return LoadVerdict::Failed;
    switch (accepted.verdict(info.id)) {
    case AcceptedIds::Verdict::CoreId: return LoadVerdict::CoreId;
    case AcceptedIds::Verdict::Taken: return LoadVerdict::IdTaken;
    case AcceptedIds::Verdict::Free: break;
    }
    return LoadVerdict::Accepted;
}

wxString AcceptedIds::holder(uint32_t id) const
{
    const auto found = holders.find(id);
    return found != holders.end() ? found->second : wxString();
}
