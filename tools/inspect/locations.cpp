// locations.cpp - plugin directories, homes and absolute paths.
#include "locations.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <wx/filename.h>

#include "file_names.h"
#include "plugin_rules/load_rules.h"

namespace fs = std::filesystem;

namespace {

// Works on the text alone: ".." cancels the part before it without looking at symbolic links, and
// the path need not exist. "/srv/x/../plugins/" becomes "/srv/plugins".
fs::path absoluteNormal(const std::string &path)
{
    std::error_code failed;
    const fs::path absolute = fs::absolute(path, failed);
    if (failed)
        return path;
    fs::path normal = absolute.lexically_normal();
    // "/a/plugins/" is the directory "/a/plugins".
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

} // namespace

std::string absoluteDirectory(const std::string &path)
{
    return absoluteNormal(path).string();
}

// Keeps ".." parts, so the kernel resolves them through any symbolic link as it would for the path
// the user typed.
std::string absoluteFile(const std::string &path)
{
    std::error_code failed;
    const fs::path absolute = fs::absolute(path, failed);
    return failed ? path : absolute.string();
}

std::string homeOfPluginDirectory(const std::string &directory)
{
    return absoluteNormal(directory).parent_path().string();
}

// "/srv/zelk/plugins/a.so" gives "/srv/zelk": the first parent_path() drops the file, the second
// its directory.
std::string homeOfLibrary(const std::string &file)
{
    return absoluteNormal(file).parent_path().parent_path().string();
}

std::string pluginDirectoryIn(const std::string &home)
{
    // DirName takes the last part of home as a directory; FileName would take it as a file's name.
    return toFileName(pluginDirectoryBeside(wxFileName::DirName(fromFileName(absoluteDirectory(home)))));
}

std::string defaultPluginDirectory()
{
    char self[PATH_MAX];
    // The kernel's link names the running binary however it was invoked.
    if (realpath("/proc/self/exe", self) != nullptr) {
        const std::string beside = toFileName(pluginDirectoryBeside(wxFileName::FileName(fromFileName(self))));
        if (isDirectory(beside))
            return beside;
    }
    return isDirectory(INSTALLED_PLUGIN_DIRECTORY) ? INSTALLED_PLUGIN_DIRECTORY : std::string();
}

bool isDirectory(const std::string &path)
{
    // stat follows symbolic links, so a link to a directory counts.
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
