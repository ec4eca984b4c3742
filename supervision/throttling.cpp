// throttling.cpp - the throttling state, its notices and the setting file.
#include "supervision/throttling.h"

#include <string>
#include <tinyxml.h>
#include <wx/log.h>

#include <zelkserver/message.h>
#include <zelkserver/notices.h>
#include "supervision/host_probe.h"
#include "supervision/settings_file.h"
#include "supervision/supervision_port.h"

namespace {

// An ok sample leaves the throttling state only this long after the last low
// one, so a load hovering at the threshold is not announced on every sample.
constexpr int64_t LEAVE_AFTER_SECONDS = 59;

} // namespace

Throttling::Throttling(SupervisionPort &port, std::string settingsFile)
    : port(port), settingsPath(std::move(settingsFile))
{
}

void Throttling::reset()
{
    throttling.store(false);
    lastLowMemoryTime = 0;
}

bool Throttling::ReadThrottlingSetting()
{
    const bool enabled = readThrottlingEnabled(settingsPath);
    // Always rewritten, so every start leaves the file in its own form.
    WriteThrottlingSetting(enabled);
    return enabled;
}

void Throttling::WriteThrottlingSetting(bool enabled)
{
    TiXmlDocument document;
    buildSettingDocument(document, enabled);
    // A failed save leaves the old file (or whatever is at its path, a
    // directory for instance) in place; the setting stays in force for this
    // run and is still announced.
    if (!replaceFileAtomically(settingsPath, settingsFileText(document)))
        wxLogSysError("Could not save the settings file %s", settingsPath);
    port.postDocument(document, FLAG_IOCTL_OTHERS);
}

void Throttling::PostThrottlingState(time_t time)
{
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto *root = new TiXmlElement(ZELK_XML_ROOT);
    auto *memory = new TiXmlElement(ZELK_XML_MEMORY);
    memory->SetAttribute(ZELK_XML_ID, int32_t(CORE_ID));
    memory->SetAttribute(ZELK_XML_THROTTLING, isThrottling() ? 1 : 0);
    memory->SetAttribute(ZELK_XML_TIME, std::to_string(int64_t(time)));
    root->LinkEndChild(memory);
    document.LinkEndChild(root);
    port.postDocument(document, FLAG_MASK2);
}

void Throttling::UpdateThrottling(bool low, time_t now)
{
    setThrottling(low);
    if (low) {
        if (lastLowMemoryTime == 0) {
            port.postText(ZELK_TEXT_MEMORY_LOW);
            PostThrottlingState(now);
        }
        lastLowMemoryTime = now;
        return;
    }
    if (lastLowMemoryTime != 0 && secondsBetween(lastLowMemoryTime, now) > LEAVE_AFTER_SECONDS) {
        port.postText(ZELK_TEXT_MEMORY_OK);
        PostThrottlingState(lastLowMemoryTime);
        lastLowMemoryTime = 0;
    }
}
