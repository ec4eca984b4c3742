// file_names.h - file names between the tool's byte strings and the framework's strings.
//
// The server lists its plugin directory and opens each library through the
// framework, which converts names with its file-name converter; the tool
// converts the same way, so it opens what the server would open (a name
// outside ASCII included) instead of what the C locale makes of it.
#pragma once

#include <string>

#include <wx/string.h>

inline wxString fromFileName(const std::string &bytes)
{
    return wxString(bytes.c_str(), *wxConvFileName);
}

inline std::string toFileName(const wxString &name)
{
    return std::string(name.fn_str());
}
