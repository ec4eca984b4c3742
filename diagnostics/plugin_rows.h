// plugin_rows.h - what diagnostics reads of the plugin table: each row's name,
// ID and call counters by index, and the name behind a bus ID.
//
// The plugin host answers it; diagnostics never sees the table itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <wx/string.h>

struct PluginStatistics;

struct PluginRowView {
    wxString fileName;
    uint32_t id = 0;
    PluginStatistics *statistics = nullptr; // the row's counters; null past the end
};

// A plugin the loading refused as quarantined, and why.
struct QuarantinedView {
    wxString fileName;
    wxString reason;
};

class PluginRows {
public:
    // Rows now in the table (fixed while the core runs).
    virtual std::size_t pluginCount() = 0;
    // The row at index in table order; an empty view past the end.
    virtual PluginRowView pluginRow(std::size_t index) = 0;
    // The file name of the plugin with this ID; while a Load runs and no
    // loaded plugin has it, the file being loaded; else empty.
    virtual wxString pluginName(uint32_t pluginId) = 0;
    // The plugins not loaded at this start because they crashed the server
    // before, in load order (the thread that starts the core only).
    virtual std::vector<QuarantinedView> quarantinedPlugins() = 0;
    // The file name of the plugin library whose code is at caller (the one
    // being loaded included: a copy refused as a duplicate ID is not named
    // by the copy that has the ID); when the code is in no plugin library,
    // pluginName(pluginId).
    virtual wxString callerName(const void *caller, uint32_t pluginId) = 0;

protected:
    ~PluginRows() = default;
};
