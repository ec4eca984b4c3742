// log_line.cpp - the one way a record becomes a line of the server's log.
#include "app/log_line.h"

#include <cstdio>

#include "text/control_bytes.h"

std::string logLineBytes(const wxString &text)
{
    wxScopedCharBuffer bytes = text.mb_str();
    // Texts the current locale cannot convert still reach the log.
    if (bytes.length() == 0 && !text.empty())
        bytes = text.utf8_str();
    return escapeControlBytes(std::string_view(bytes.data(), bytes.length()));
}

void wxLogConsoleLines::DoLogText(const wxString &msg)
{
    const std::string line = logLineBytes(msg) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void wxLogConsoleLines::DoLogTextAtLevel(wxLogLevel, const wxString &msg)
{
    DoLogText(msg);
}
