// camera_set.cpp - starting, stopping and reloading cameras.
#include "camera_set.h"

#include <set>

#include "camera_log.h"
#include <zelkserver/plugin_sources.h>

// Weak: a host without the call leaves it null.
#pragma weak zelkserver_register_source

CameraSet::CameraSet(uint32_t pluginId, PostFunctionPtr postFunction)
    : plugin(pluginId), post(postFunction), health(pluginId, ZELK_HEALTH_DEGRADED)
{
}

CameraSet::~CameraSet()
{
    stopAll();
}

uint32_t CameraSet::sourceIdFor(const std::string &name)
{
    auto found = ids.find(name);
    if (found != ids.end())
        return found->second;
    // A source of its own with the camera's name, from the server; in a
    // host without the call, the plugin's ID with the lowest free slot in
    // its low byte.
    const uint32_t registered =
        &zelkserver_register_source != nullptr ? zelkserver_register_source(plugin, name.c_str()) : 0;
    if (registered != 0) {
        ids[name] = registered;
        return registered;
    }
    std::set<uint32_t> taken;
    for (const auto &entry : ids)
        taken.insert(entry.second);
    uint32_t id = plugin + 1;
    while (taken.count(id) != 0)
        ++id;
    ids[name] = id;
    return id;
}

void CameraSet::apply(const std::vector<CameraConfig> &cameras)
{
    std::map<std::string, const CameraConfig *> wanted;
    for (const CameraConfig &camera : cameras)
        wanted[camera.name] = &camera;

    // Stop first, all together, then wait: each thread cuts its libav call
    // short on the stop flag.
    std::vector<std::string> leaving;
    for (auto &entry : running) {
        auto want = wanted.find(entry.first);
        if (want == wanted.end() || !(*want->second == entry.second->config())) {
            entry.second->requestStop();
            leaving.push_back(entry.first);
        }
    }
    for (const std::string &name : leaving) {
        running.erase(name);
        cameraLog(plugin, ZELK_LOG_INFO, "camera %s: stopped", name.c_str());
    }
    for (const CameraConfig &camera : cameras) {
        if (running.count(camera.name) != 0)
            continue;
        auto stream = std::make_unique<CameraStream>(camera, sourceIdFor(camera.name), plugin, post, health);
        stream->start();
        running[camera.name] = std::move(stream);
    }
}

void CameraSet::stopAll()
{
    for (auto &entry : running)
        entry.second->requestStop();
    running.clear();
}
