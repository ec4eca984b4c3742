// status_http.cpp - the status endpoint plugin's exports: it takes the
// core's text notices and the cameras' media events and frames off the bus
// and serves the server's numbers over HTTP from threads of its own.
#include <memory>

#include "http_config.h"
#include <zelkserver/media.h>
#include <zelkserver/notices.h>
#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_description.h>
#include "status_endpoint.h"
#include "status_log.h"

extern "C" const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription),
    ZELK_PLUGIN_DESCRIPTION_VERSION,
    "Status HTTP",
    ZELK_PACKAGE_VERSION,
    "Prometheus metrics, a health check, a status document and a live status page over HTTP",
    "MIT",
    nullptr,
};

namespace {

// Read from the server's working directory, the executable's directory.
const char CONFIG_FILE[] = "status_http.conf";

std::unique_ptr<StatusEndpoint> endpoint;

} // namespace

ZELK_EXPORT int32_t Load(LoadContext *, PluginInfo *info)
{
    const StatusConfigResult read = readStatusConfig(CONFIG_FILE);
    if (!read.config) {
        statusLog(ZELK_LOG_ERROR, "%s", read.error.c_str());
        return 1;
    }
    if (!read.warning.empty())
        statusLog(ZELK_LOG_WARNING, "%s", read.warning.c_str());
    endpoint = std::make_unique<StatusEndpoint>(*read.config);
    info->id = STATUS_HTTP_ID;
    // The core's text notices (clock jumps, memory low and ok) and the
    // cameras' media events; the cameras' frames, only to count them per
    // camera: the rest the server's statistics say.
    info->masks[6] = deliveryMatchValue(TYPE_TEXT) | ZELK_MEDIA_EVENT_MASK;
    info->masks[0] = ZELK_MEDIA_FRAME_MASK;
    info->acceptsWrite = 1;
    return 0;
}

// Listening starts once every plugin is loaded, so the first answers see
// them all.
ZELK_EXPORT int32_t Open(OpenRequest *, OpenResponse *)
{
    return endpoint->start() ? 0 : 1;
}

namespace {

// A frame's codec bytes count for its stream; an end of stream is no frame.
void countFrame(const WriteRequest &request)
{
    ZelkFrameHeader header;
    const uint8_t *data = nullptr;
    size_t dataSize = 0;
    if (zelk_read_frame(request.payload, request.payloadSize, &header, &data, &dataSize) == 0 &&
        (header.flags & ZELK_FRAME_END_OF_STREAM) == 0)
        endpoint->takeFrame(request.sourceId, dataSize);
}

} // namespace

// Runs on the delivery thread: one copy or count under the endpoint's own
// lock, never a wait.
ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    const char *text = static_cast<const char *>(request->payload);
    if (text != nullptr && request->sourceId == CORE_ID && request->type == TYPE_TEXT)
        endpoint->takeNotice(text, request->payloadSize);
    else if (text != nullptr && request->type == ZELK_TYPE_MEDIA_EVENT)
        endpoint->takeMediaEvent(text, request->payloadSize);
    else if (request->type == ZELK_TYPE_MEDIA_FRAME)
        countFrame(*request);
    response->retain = 0;
    return 0;
}

// The core's documents and the reload notice arrive here (operation 2, every
// plugin); only the reload notice is taken.
ZELK_EXPORT int32_t IOCTL(IoctlRequest *request, IoctlResponse *response)
{
    if (request->operation == IOCTL_DELIVER_OTHERS && request->payload != nullptr &&
        zelk_notice_is(static_cast<const char *>(request->payload), request->payloadSize, ZELK_TEXT_RELOAD))
        endpoint->reload(CONFIG_FILE);
    response->retain = 0;
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *, CloseResponse *)
{
    endpoint->stop();
    return 0;
}

ZELK_EXPORT int32_t Unload(UnloadRequest *, UnloadResponse *)
{
    endpoint.reset();
    return 0;
}
