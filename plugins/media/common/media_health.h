// media_health.h - a media plugin's health from the state of each of its
// cameras: ok while none has a problem, else the given state naming them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class HealthReporter {
public:
    // state: ZELK_HEALTH_DEGRADED or ZELK_HEALTH_FAILED, said while any
    // camera has a problem.
    HealthReporter(uint32_t pluginId, int problemState);

    // Sets (problem non-empty) or clears one camera's problem; the server
    // hears of it only when the plugin's state or reason changes.
    void set(const std::string &camera, const std::string &problem);

private:
    uint32_t plugin;
    int problemState;
    std::mutex mutex;
    std::map<std::string, std::string> problems;
    std::string said; // the reason last said, "" for ok
};
