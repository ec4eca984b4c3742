// plugin_host.h - the plugin host: the plugin table and the stages that fill
// and empty it (load, open, close, unload).
//
// It owns the table, the executable's file name, the plugin directory and
// the name of the file whose Load runs now. It calls the rest of
// the server only through its PluginHostPort; the bus reads the table it
// owns, diagnostics reads it through PluginRows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <wx/filename.h>
#include <wx/string.h>

#include "crash/quarantine.h"
#include "diagnostics/plugin_rows.h"
#include "statistics/statistics_board.h"
#include "pluginhost/host_port.h"
#include "pluginhost/plugin_table.h"

class PluginHost final : public PluginRows {
public:
    struct Timings {
        // How long a plugin's call threads get to return before its Unload
        // (one period for the whole pass).
        std::chrono::milliseconds callGracePeriod;
        // After its Unload, how long a plugin's calls get to return.
        std::chrono::milliseconds unloadSettle;
    };

    // pluginDirectory: where LoadPlugins looks. heap: where the call
    // threads' private payload copies come from.
    // quarantineFile: the quarantine's state ("" for none).
    PluginHost(const wxFileName &exeFileName, const wxString &pluginDirectory, PluginHostPort &port,
               std::shared_ptr<PayloadHeap> heap, Timings timings, const std::string &quarantineFile = "");
    PluginHost(const PluginHost &) = delete;
    PluginHost &operator=(const PluginHost &) = delete;

    // Discovers the plugins beside the executable and loads each (loading.cpp).
    bool LoadPlugins();
    // Open on every plugin, then the modules report (open.cpp).
    bool OpenPlugins();
    // Sorts into close order and closes every plugin (close.cpp).
    void ClosePlugins();
    // Unloads every plugin and empties the table (close.cpp).
    void UnloadPlugins();
    // The start-up Read of every plugin that accepts Read (the scheduler
    // thread's first act); returns the plugins running (rows with a library).
    std::size_t startReadCalls();

    PluginTable &table() { return plugins; }
    const wxFileName &executable() const { return exeFileName; }
    // Loading: the file whose Load is running ("" when none).
    // The plugins that crashed the server before and stay out, and the
    // record of the plugin being entered (quarantine.h).
    crash::Quarantine &quarantine() { return quarantined; }
    void noteLoading(const wxString &fileName, const wxDynamicLibrary *library);
    // Copies of each row's description and a share of its counters, in
    // table order, for the statistics plugins read.
    std::unique_ptr<PublishedRows> publishedRows();

    std::size_t pluginCount() override { return plugins.size(); }
    PluginRowView pluginRow(std::size_t index) override;
    wxString pluginName(uint32_t pluginId) override;
    std::vector<QuarantinedView> quarantinedPlugins() override;
    wxString callerName(const void *caller, uint32_t pluginId) override;

private:
    const wxFileName exeFileName;
    const wxString pluginDirectory;
    PluginHostPort &port;
    const std::shared_ptr<PayloadHeap> heap;
    const Timings timings;
    PluginTable plugins;
    crash::Quarantine quarantined;
    // The file whose Load runs now (loading thread writes, log reads).
    std::mutex loadingMutex;
    wxString loadingFile;
    const wxDynamicLibrary *loadingLibrary = nullptr;
};
