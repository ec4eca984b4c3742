// executable_path.cpp - where the server's own executable is, from argv[0].
#include "app/executable_path.h"

#include <climits>
#include <unistd.h>

#include <wx/filefn.h>

namespace {

// Every normalisation except case folding (0xF7): variables, "." and "..",
// "~", made absolute against the current directory.
constexpr int EXE_NORMALISATION = 0x00FF & ~wxPATH_NORM_CASE;
static_assert(EXE_NORMALISATION == 0xF7);

// The target of a symbolic link, or empty when it cannot be read.
wxString linkTarget(const char *link)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target);
    if (length <= 0 || std::size_t(length) >= sizeof target)
        return wxString();
    return wxString(target, std::size_t(length));
}

} // namespace

bool resolveExecutable(const wxString &argv0, const char *selfLink, wxFileName &exeFileName)
{
    exeFileName.Assign(argv0, wxPATH_NATIVE);
    const bool bareName = argv0.find('/') == wxString::npos;
    if (!exeFileName.IsAbsolute() && bareName) {
        wxPathList searchPath;
        searchPath.AddEnvList("PATH");
        wxString found = searchPath.FindAbsoluteValidPath(argv0);
        // Started under a name no PATH directory holds (exec -a, or no
        // argv[0] at all): the current directory is no home for the server.
        if (argv0.empty() || found.empty())
            found = linkTarget(selfLink);
        if (found.empty()) {
            exeFileName.Clear();
            return false;
        }
        exeFileName.Assign(found, wxPATH_NATIVE);
    }
    exeFileName.Normalize(EXE_NORMALISATION, wxEmptyString, wxPATH_NATIVE);
    return true;
}
