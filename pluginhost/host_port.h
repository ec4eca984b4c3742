// host_port.h - what the plugin host needs from the rest of the server.
//
// The core answers it: the blocks plugins get at Load, the modules report's
// way onto the bus, and the stop's reports of what it waits for.
#pragma once

#include <cstdint>
#include <functional>

#include <wx/string.h>

#include "diagnostics/stop_watch.h"
#include <zelkserver/plugin_api.h>

class TiXmlDocument;

class PluginHostPort {
public:
    // The context a plugin's Load receives (its post function and context).
    virtual LoadContext loadContext() = 0;
    // Posts a document as the core (the modules report).
    virtual void postDocument(const TiXmlDocument &document, uint32_t flags) = 0;
    // Says every few seconds what the stop waits for, while the scope lives.
    virtual StopWait watchStop(std::function<wxString()> what) = 0;

protected:
    ~PluginHostPort() = default;
};
