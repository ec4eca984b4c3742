// plugin_health_view.h - a shipped plugin's health statement, and the
// server's readiness as a plugin reads it (include/zelkserver/plugin_health.h),
// through weak references: in a host without the calls, a statement does
// nothing and the readiness is unknown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zelkserver/plugin_health.h>

// state is ZELK_HEALTH_*; reason a short line ("" for none).
void pluginHealth(uint32_t pluginId, int state, const std::string &reason = std::string());

struct ServerReadiness {
    bool known = false; // the server answered zelkserver_readiness
    bool ready = false;
    std::vector<std::string> reasons; // one a line, as the server gives them
};
ServerReadiness readServerReadiness();

// The latest health of the plugin in statistics row index; false past the
// last row or in a host without the call.
bool readPluginHealth(uint32_t index, int &state, std::string &reason);

// "ok", "degraded", "failed".
const char *healthStateText(int state);
