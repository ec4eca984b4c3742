// media_health.cpp - HealthReporter through the server's health call.
#include "media_health.h"

#include <zelkserver/plugin_health.h>

// Weak: a host without the call (a test program) leaves it null.
#pragma weak zelkserver_plugin_health

HealthReporter::HealthReporter(uint32_t pluginId, int state) : plugin(pluginId), problemState(state) {}

void HealthReporter::set(const std::string &camera, const std::string &problem)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (problem.empty())
        problems.erase(camera);
    else
        problems[camera] = problem;
    std::string reason;
    for (const auto &entry : problems)
        reason += (reason.empty() ? "" : "; ") + entry.first + ": " + entry.second;
    if (reason == said)
        return;
    said = reason;
    if (&zelkserver_plugin_health == nullptr)
        return;
    zelkserver_plugin_health(plugin, reason.empty() ? ZELK_HEALTH_OK : problemState,
                             reason.empty() ? nullptr : reason.c_str());
}
