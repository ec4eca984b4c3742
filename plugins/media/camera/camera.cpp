// camera.cpp - the camera plugin's exports: cameras.conf read at Load and
// on a reload, one CameraStream per camera from Open to Close.
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "camera_config.h"
#include "camera_log.h"
#include "camera_set.h"
#include "packet_frames.h"
#include <zelkserver/notices.h>
#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_description.h>

namespace {

// Read from the server's working directory, the executable's directory
// (the package links it to /etc/zelkserver/cameras.conf).
const char CONFIG_FILE[] = "cameras.conf";

PostFunctionPtr post = nullptr;
std::vector<CameraConfig> configured;
std::unique_ptr<CameraSet> cameras;

void logCameras(const std::vector<CameraConfig> &list)
{
    for (const CameraConfig &camera : list)
        cameraLog(CAMERA_PLUGIN_ID, ZELK_LOG_INFO, "camera %s: %s over %s, liveness %d s",
                  camera.name.c_str(), shownUrl(camera.url).c_str(),
                  camera.transport.empty() ? "tcp" : camera.transport.c_str(), camera.livenessSeconds);
}

void reload()
{
    const CamerasResult read = readCamerasConf(CONFIG_FILE);
    if (!read.error.empty()) {
        cameraLog(CAMERA_PLUGIN_ID, ZELK_LOG_ERROR, "reload refused, cameras kept as they are: %s",
                  read.error.c_str());
        return;
    }
    cameraLog(CAMERA_PLUGIN_ID, ZELK_LOG_INFO, "reload: %zu camera(s)", read.cameras.size());
    configured = read.cameras;
    if (cameras)
        cameras->apply(configured);
}

} // namespace

const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, "Cameras", "1.0.0",
    "Connects to network cameras and posts their compressed video on the bus", "MIT",
    "file:///usr/share/doc/zelkserver/README.md"};

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    const CamerasResult read = readCamerasConf(CONFIG_FILE);
    if (!read.error.empty()) {
        cameraLog(CAMERA_PLUGIN_ID, ZELK_LOG_ERROR, "%s", read.error.c_str());
        return 1;
    }
    if (read.cameras.empty())
        cameraLog(CAMERA_PLUGIN_ID, ZELK_LOG_WARNING, "%s lists no camera", CONFIG_FILE);
    configured = read.cameras;
    post = context->post;
    installLibavLog();
    avformat_network_init();
    logCameras(configured);
    info->id = CAMERA_PLUGIN_ID;
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *, OpenResponse *)
{
    cameras = std::make_unique<CameraSet>(CAMERA_PLUGIN_ID, post);
    cameras->apply(configured);
    return 0;
}

// The reload notice comes here (operation 2, to every plugin).
ZELK_EXPORT int32_t IOCTL(IoctlRequest *request, IoctlResponse *response)
{
    if (request->operation == IOCTL_DELIVER_OTHERS && request->payload != nullptr &&
        zelk_notice_is(static_cast<const char *>(request->payload), request->payloadSize,
                       ZELK_TEXT_RELOAD))
        reload();
    response->retain = 0;
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *, CloseResponse *)
{
    cameras.reset();
    return 0;
}

ZELK_EXPORT int32_t Unload(UnloadRequest *, UnloadResponse *)
{
    cameras.reset();
    // Every receiver has let go by now (the bus and the recorders end at
    // Close): a frame posted but never released is a packet still kept.
    const PacketFrameCounts packets = packetFrameCounts();
    if (packets.posted != 0)
        cameraLog(CAMERA_PLUGIN_ID, packets.released == packets.posted ? ZELK_LOG_INFO : ZELK_LOG_WARNING,
                  "frames posted with their packets: %llu, released: %llu", (unsigned long long)packets.posted,
                  (unsigned long long)packets.released);
    avformat_network_deinit();
    removeLibavLog();
    return 0;
}
