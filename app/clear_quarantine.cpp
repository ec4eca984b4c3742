// clear_quarantine.cpp - --clear-quarantine: quarantined plugins get another try.
#include <cstdio>

#include <wx/log.h>

#include "app/runs.h"
#include "crash/quarantine.h"

// Passes the name to the quarantine store and reports the count it returns: negative is an error,
// logged with the store's reason, zero means nothing matched. Without a name the message speaks of
// plugins in general.
int clearQuarantine(const std::string &stateFile, const wxString &fileName)
{
    std::string error;
    const std::string name(fileName.fn_str());
    const int cleared = crash::Quarantine::clear(stateFile, name, error);
    if (cleared < 0) {
        wxLogError("quarantine state file %s %s", stateFile, wxString::FromUTF8(error.c_str()));
        return EXIT_CORE_FAILED;
    }
    if (!name.empty())
        std::printf(cleared > 0 ? "%s is no longer quarantined\n" : "%s was not quarantined\n", name.c_str());
    else if (cleared == 0)
        std::printf("no plugin was quarantined\n");
    else
        std::printf("%d plugin%s no longer quarantined\n", cleared, cleared == 1 ? "" : "s");
    // Finding nothing to clear also ends here, so it counts as success.
    return EXIT_STARTED;
}
