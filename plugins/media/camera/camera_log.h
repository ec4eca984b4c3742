// camera_log.h - the camera plugin's log lines, and libav's own lines routed
// into the server's log with the name of the camera whose thread wrote them.
#pragma once

#include <cstdint>
#include <string>

#include <zelkserver/plugin_log.h>

constexpr uint32_t CAMERA_PLUGIN_ID = 0x00434100u;

__attribute__((format(printf, 3, 4))) void cameraLog(uint32_t pluginId, int level, const char *format, ...);

// While it lives, libav lines written on this thread name this camera.
class CameraLogScope {
public:
    explicit CameraLogScope(const std::string &camera);
    ~CameraLogScope();
    CameraLogScope(const CameraLogScope &) = delete;
    CameraLogScope &operator=(const CameraLogScope &) = delete;
};

// libav's log goes to the server's log from here on (warnings and errors;
// its chatter below that is left out). removeLibavLog puts libav's own
// writer back: it must run before the plugin's code is unmapped, as libav
// stays loaded and would call a function that is gone.
void installLibavLog();
void removeLibavLog();
