// readiness.cpp - the readiness rule.
#include "health/readiness.h"

#include <zelkserver/plugin_health.h>

namespace {

std::string openReason(const PluginReadiness &plugin)
{
    std::string reason = "plugin " + plugin.fileName + " Open returned " + std::to_string(plugin.openCode);
    // The plugin's own words go in brackets after the code, as in "plugin a.so Open returned 1 (no
    // disk)"; without a statement or a reason the code stands alone.
    if (plugin.health && plugin.health->state != ZELK_HEALTH_OK && !plugin.health->reason.empty())
        reason += " (" + plugin.health->reason + ")";
    return reason;
}

// A failed Open counts as mended once the plugin says it is ok.
bool openFaulty(const PluginReadiness &plugin)
{
    // A degraded statement does not mend a failed Open, nor does having made none.
    return plugin.opened && plugin.openCode != 0 && !(plugin.health && plugin.health->state == ZELK_HEALTH_OK);
}

bool saysFailed(const PluginReadiness &plugin)
{
    return plugin.health && plugin.health->state == ZELK_HEALTH_FAILED;
}

} // namespace

Readiness evaluateReadiness(const ReadinessInput &input)
{
    Readiness out;
    // Stopping is tested first because started is false again once the stop begins, and the other
    // reason would then mislead.
    if (input.stopping)
        out.reasons.push_back("the server is stopping");
    else if (!input.started)
        out.reasons.push_back("the plugins are not all open yet");
    for (const LoadRefusal &refusal : input.refused)
        out.reasons.push_back("plugin " + refusal.fileName + " refused at Load: " + refusal.reason);
    for (const PluginReadiness &plugin : input.plugins) {
        // One reason per plugin at most: when Open failed and the statement is failed too,
        // openReason already carries the statement's words.
        if (openFaulty(plugin))
            out.reasons.push_back(openReason(plugin));
        else if (saysFailed(plugin))
            out.reasons.push_back("plugin " + plugin.fileName + " failed" +
                                  (plugin.health->reason.empty() ? std::string() : ": " + plugin.health->reason));
    }
    out.ready = out.reasons.empty();
    return out;
}

std::string readinessSummary(const Readiness &readiness)
{
    // A default Readiness is not ready yet has no reasons; front() on that empty vector would be
    // undefined.
    if (readiness.ready || readiness.reasons.empty())
        return std::string();
    std::string line = readiness.reasons.front();
    // Three reasons give the first one plus " (and 2 more)".
    if (readiness.reasons.size() > 1)
        line += " (and " + std::to_string(readiness.reasons.size() - 1) + " more)";
    return line;
}
