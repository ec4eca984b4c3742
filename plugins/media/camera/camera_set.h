// camera_set.h - the running cameras, brought in line with a new list of
// configured cameras without touching the ones that did not change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera_stream.h"
#include <zelkserver/plugin_health.h>

class CameraSet {
public:
    CameraSet(uint32_t pluginId, PostFunctionPtr post);
    ~CameraSet(); // stops every camera

    // Stops the cameras no longer listed or listed with other settings,
    // starts the new and changed ones. A camera keeps its source ID for the
    // whole run under its name.
    void apply(const std::vector<CameraConfig> &cameras);
    void stopAll();
    size_t size() const { return running.size(); }

private:
    uint32_t sourceIdFor(const std::string &name);

    uint32_t plugin;
    PostFunctionPtr post;
    HealthReporter health;
    std::map<std::string, std::unique_ptr<CameraStream>> running;
    std::map<std::string, uint32_t> ids; // by camera name
};
