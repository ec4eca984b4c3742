// mqtt_bridge.cpp - the MQTT bridge plugin's exports: what the bus delivers is
// handed to the Bridge, which publishes it from threads of its own.
#include <map>
#include <memory>
#include <string>

#include <mosquitto.h>

#include "bridge.h"
#include "bridge_log.h"
#include <zelkserver/media.h>
#include <zelkserver/notices.h>
#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_description.h>

namespace {

// Read from the server's working directory, the executable's directory.
const char CONFIG_FILE[] = "mqtt_bridge.conf";

std::unique_ptr<Bridge> bridge;
BridgeConfig settings; // the bridge's, for a reload to compare with
// The latest of each of the core's documents (the modules report comes once),
// handed to a bridge made by a reload. Delivery thread only.
std::map<int, std::string> latestDocuments;

void takeDocument(const char *xml, uint32_t size)
{
    const int kind = zelk_document_kind(xml, size);
    if (kind != ZELK_DOCUMENT_OTHER)
        latestDocuments[kind].assign(xml, size);
    bridge->takeDocument(xml, size);
}

void takeFromCore(uint32_t type, const void *payload, uint32_t size)
{
    if (payload == nullptr || size == 0)
        return;
    if (type == TYPE_TEXT)
        bridge->takeText(static_cast<const char *>(payload), size);
    else if (type == TYPE_XML_DOCUMENT)
        takeDocument(static_cast<const char *>(payload), size);
}

// The reload notice, on the delivery thread: a valid file that differs gives
// a new bridge (the old one says offline and disconnects, the new one
// connects with the new broker or credentials and republishes the core's
// documents); anything else keeps the bridge as it is.
void reloadBridge()
{
    const ConfigResult read = readBridgeConfig(CONFIG_FILE);
    if (!read.config) {
        bridgeLog(ZELK_LOG_WARNING, "reload: kept the old settings, %s", read.error.c_str());
        return;
    }
    if (*read.config == settings) {
        bridgeLog(ZELK_LOG_INFO, "reload: %s unchanged", CONFIG_FILE);
        return;
    }
    auto fresh = std::make_unique<Bridge>(*read.config);
    if (!fresh->prepare()) {
        bridgeLog(ZELK_LOG_WARNING, "reload: kept the old settings, %s was refused (above)", CONFIG_FILE);
        return;
    }
    bridge->stop();
    bridge = std::move(fresh);
    settings = *read.config;
    for (const auto &[kind, xml] : latestDocuments)
        bridge->takeDocument(xml.data(), uint32_t(xml.size()));
    bridge->start();
    bridgeLog(ZELK_LOG_INFO, "reload: applied %s (broker %s:%d, topics under %s/%s/)", CONFIG_FILE,
              settings.host.c_str(), settings.port, settings.prefix.c_str(), settings.name.c_str());
}

} // namespace

const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, "MQTT bridge", "1.0.0",
    "Publishes the server's state, notices and counters to an MQTT broker", "MIT",
    "file:///usr/share/doc/zelkserver/README.md"};

ZELK_EXPORT int32_t Load(LoadContext *, PluginInfo *info)
{
    const ConfigResult read = readBridgeConfig(CONFIG_FILE);
    if (!read.config) {
        bridgeLog(ZELK_LOG_ERROR, "%s", read.error.c_str());
        return 1;
    }
    mosquitto_lib_init();
    settings = *read.config;
    bridge = std::make_unique<Bridge>(*read.config);
    if (!bridge->prepare()) {
        bridge.reset();
        mosquitto_lib_cleanup();
        return 1;
    }
    info->id = MQTT_BRIDGE_ID;
    // Every message matches: the bridge counts all traffic and keeps the
    // core's notices.
    for (uint32_t &mask : info->masks)
        mask = 0xFFFFFFFFu;
    info->acceptsWrite = 1;
    bridgeLog(ZELK_LOG_INFO, "broker %s:%d, topics under %s/%s/",
              read.config->host.c_str(), read.config->port, read.config->prefix.c_str(),
              read.config->name.c_str());
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *, OpenResponse *)
{
    bridge->start();
    return 0;
}

// Runs on the delivery thread: counts, copies what it keeps, never waits.
ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    bridge->countDelivery(int(request->type >> 24), request->payloadSize);
    if (request->sourceId == CORE_ID)
        takeFromCore(request->type, request->payload, request->payloadSize);
    else if (request->type == ZELK_TYPE_MEDIA_EVENT && request->payload != nullptr && request->payloadSize != 0)
        bridge->takeText(static_cast<const char *>(request->payload), request->payloadSize); // a camera's event
    response->retain = 0;
    return 0;
}

// The modules report, the setting document and the reload notice arrive
// here; the block carries no type, so only the reload text and XML documents
// of the core's are taken.
ZELK_EXPORT int32_t IOCTL(IoctlRequest *request, IoctlResponse *response)
{
    if (request->operation == IOCTL_DELIVER_OTHERS || request->operation == IOCTL_DELIVER_ALL) {
        bridge->countDelivery(-1, request->payloadSize);
        const char *payload = static_cast<const char *>(request->payload);
        if (payload != nullptr && zelk_notice_is(payload, request->payloadSize, ZELK_TEXT_RELOAD))
            reloadBridge();
        else if (payload != nullptr && request->payloadSize != 0)
            takeDocument(payload, request->payloadSize);
    }
    response->retain = 0;
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *, CloseResponse *)
{
    bridge->stop();
    return 0;
}

ZELK_EXPORT int32_t Unload(UnloadRequest *, UnloadResponse *)
{
    bridge.reset();
    mosquitto_lib_cleanup();
    return 0;
}
