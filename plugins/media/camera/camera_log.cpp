// camera_log.cpp - the plugin's lines and libav's, through the server's log.
#include "camera_log.h"

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "plugin_line.h"

namespace {

// Turns the plugin's printf-style lines and libav's log callbacks into lines of the server's log.
// The callback finds the camera to name in this per-thread pointer, which CameraLogScope sets and
// clears. The pointer refers to the scope's string without copying it, so that string must outlive
// the scope.
thread_local const std::string *threadCamera = nullptr;

int levelOf(int libavLevel)
{
    // libav's levels grow with detail, so a smaller number is more severe.
    if (libavLevel <= AV_LOG_ERROR)
        return ZELK_LOG_ERROR;
    if (libavLevel <= AV_LOG_WARNING)
        return ZELK_LOG_WARNING;
    return ZELK_LOG_DEBUG;
}

void fromLibav(void *context, int level, const char *format, va_list arguments)
{
    if (level > AV_LOG_WARNING)
        return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
    size_t length = std::strlen(line);
    // The server's log takes lines without a trailing newline; a message of line ends alone is
    // dropped.
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        line[--length] = '\0';
    if (length == 0)
        return;
    if (threadCamera != nullptr)
        cameraLog(CAMERA_PLUGIN_ID, levelOf(level), "camera %s: libav: %s", threadCamera->c_str(), line);
    else
        cameraLog(CAMERA_PLUGIN_ID, levelOf(level), "libav: %s", line);
}

} // namespace

void cameraLog(uint32_t pluginId, int level, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    pluginLogV(pluginId, "camera", level, format, arguments);
    va_end(arguments);
}

CameraLogScope::CameraLogScope(const std::string &camera)
{
    threadCamera = &camera;
}

CameraLogScope::~CameraLogScope()
{
    // Clears rather than restores, so scopes on one thread must not be nested.
    threadCamera = nullptr;
}

void installLibavLog()
{
    av_log_set_callback(&fromLibav);
}

void removeLibavLog()
{
    av_log_set_callback(&av_log_default_callback);
}
