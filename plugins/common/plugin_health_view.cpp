// plugin_health_view.cpp - the health calls through weak references.
#include "plugin_health_view.h"

#include <cstring>

#pragma weak zelkserver_plugin_health
#pragma weak zelkserver_readiness
#pragma weak zelkserver_plugin_health_of

// Passes a plugin's health statement to the server and reads readiness and other plugins' health
// back. Each function first tests the address of its weakly linked server call, which is null in a
// host that lacks it, and calling through it then would crash. The readers report such a host, and
// a refused call, as nothing known.
void pluginHealth(uint32_t pluginId, int state, const std::string &reason)
{
    if (&zelkserver_plugin_health != nullptr)
        zelkserver_plugin_health(pluginId, state, reason.c_str());
}

ServerReadiness readServerReadiness()
{
    ServerReadiness readiness;
    if (&zelkserver_readiness == nullptr)
        return readiness;
    ZelkReadiness block = zelk_readiness_block();
    if (zelkserver_readiness(&block) != 0)
        return readiness;
    readiness.known = true;
    readiness.ready = block.ready != 0;
    // strnlen covers a text that fills the block without a terminating zero.
    const std::string text(block.reasons, strnlen(block.reasons, sizeof block.reasons));
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        readiness.reasons.push_back(text.substr(start, end - start));
    // Only text ended by a newline was taken above, so 12 counted reasons with 9 complete lines
    // add "3 more reasons".
    if (block.reasonCount > readiness.reasons.size())
        readiness.reasons.push_back(std::to_string(block.reasonCount - readiness.reasons.size()) +
                                    " more reasons (see the server's log)");
    return readiness;
}

bool readPluginHealth(uint32_t index, int &state, std::string &reason)
{
    if (&zelkserver_plugin_health_of == nullptr)
        return false;
    char text[ZELK_HEALTH_REASON_BYTES];
    const int32_t found = zelkserver_plugin_health_of(index, text, sizeof text);
    if (found < 0)
        return false;
    state = int(found);
    reason = text;
    return true;
}

const char *healthStateText(int state)
{
    return state == ZELK_HEALTH_OK ? "ok" : state == ZELK_HEALTH_DEGRADED ? "degraded" : "failed";
}
