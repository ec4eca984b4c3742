// executable_path.h - where the server's own executable is, from argv[0].
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

// The link the kernel keeps to the running executable.
inline constexpr const char *SELF_EXECUTABLE_LINK = "/proc/self/exe";

// Resolves argv0 the way the shell that started the process did: a bare name
// through the directories of PATH, a name with a directory part against the
// current directory. A bare name that no PATH directory holds (or an empty
// argv0) takes the target of selfLink instead, never the current directory.
// False, with exeFileName cleared, when that link cannot be read either.
bool resolveExecutable(const wxString &argv0, const char *selfLink, wxFileName &exeFileName);
