// command_line.h - what the command line asks of the server process.
#pragma once

#include <wx/cmdline.h>
#include <wx/string.h>

#include "core/server_options.h"

// Adds the server's own entries to the parser (after the framework's help
// and verbose switches).
void describeOptions(wxCmdLineParser &parser);
// Reads them from a parsed command line; false with a reason for the user
// when they contradict each other.
bool readOptions(const wxCmdLineParser &parser, ServerOptions &options, wxString &error);
