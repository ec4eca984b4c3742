// locations.h - where the server would find its plugins and run their Load.
//
// The server's working directory (its home) holds plugins/; it runs every
// plugin call there. So for a plugin directory the home is its parent, for a
// library file the parent of its directory, unless --home names one.
#pragma once

#include <string>

// path made absolute against the tool's own working directory, with "."
// and ".." parts and a trailing "/" taken out; as given when that fails.
std::string absoluteDirectory(const std::string &path);
// path made absolute, otherwise as given (the file the user named).
std::string absoluteFile(const std::string &path);

// The home a plugin directory belongs to: its parent.
std::string homeOfPluginDirectory(const std::string &directory);
// The home of a library file given on its own: the parent of its directory.
std::string homeOfLibrary(const std::string &file);
// The plugin directory inside a home: home + "/plugins".
std::string pluginDirectoryIn(const std::string &home);

// The plugins/ beside this executable, else the installed one; empty if
// neither exists.
std::string defaultPluginDirectory();
// The installed server's plugin directory.
inline constexpr const char *INSTALLED_PLUGIN_DIRECTORY = "/usr/lib/zelkserver/plugins";

bool isDirectory(const std::string &path);
