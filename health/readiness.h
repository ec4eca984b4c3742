// readiness.h - whether the server does the work it was set up for, and if
// not, why: the one rule every view of readiness (the status line, the
// status plugin's /readyz, its pages and metrics, the MQTT state) shows.
//
// Ready when every plugin file of the plugin directory was loaded, every
// plugin was opened with Open code 0 (or, for one whose Open failed, its
// latest health statement is ok, as after a retry that succeeded), and no
// plugin's latest statement is failed. Otherwise one reason per fault, in
// this order: refusals at Load (in loading order), then per plugin in table
// order its Open code and its own failed statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "health/plugin_health_board.h"

// A plugin file the loading did not take, and the loader's words for why.
struct LoadRefusal {
    std::string fileName;
    std::string reason; // "skipped: no Load export", "load returned -1 error 0", ...
};

// What readiness reads of one loaded plugin.
struct PluginReadiness {
    std::string fileName;
    bool opened = false;  // its Open was called
    int32_t openCode = 0; // Open's result
    std::optional<HealthStatement> health;
};

struct ReadinessInput {
    bool started = false; // every Open has returned, and the stop has not begun
    bool stopping = false;
    std::vector<LoadRefusal> refused;
    std::vector<PluginReadiness> plugins;
};

struct Readiness {
    bool ready = false;
    std::vector<std::string> reasons; // empty when ready
};

Readiness evaluateReadiness(const ReadinessInput &input);

// One line for the service manager's status: "" when ready, else the first
// reason, with " (and N more)" when there are more.
std::string readinessSummary(const Readiness &readiness);
