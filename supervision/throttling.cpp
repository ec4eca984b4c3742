// throttling.cpp - the throttling state, its notices and the setting file.
#include "core/core.h"

#include <string>
#include <tinyxml.h>
#include <wx/log.h>

#include "supervision/settings_file.h"

namespace {

const char *const LOW_MEMORY_TEXT = "available system memory is low, throttling video";
const char *const MEMORY_OK_TEXT = "available system memory ok, not throttling video";

// An ok sample leaves the throttling state only this long after the last low
// one, so a load hovering at the threshold is not announced on every sample.
constexpr int64_t LEAVE_AFTER_SECONDS = 59;

} // namespace

bool Core::ReadThrottlingSetting()
{
    const bool enabled = readThrottlingEnabled(settingsFile.ToStdString());
    // Always rewritten, so every start leaves the file in its own form.
    WriteThrottlingSetting(enabled);
    return enabled;
}

void Core::WriteThrottlingSetting(bool enabled)
{
    TiXmlDocument document;
    buildSettingDocument(document, enabled);
    // A failed save leaves the old file (or whatever is at its path, a
    // directory for instance) in place; the setting stays in force for this
    // run and is still announced.
    if (!replaceFileAtomically(settingsFile.ToStdString(), settingsFileText(document)))
        wxLogSysError("Could not save the settings file %s", settingsFile);
    postDocument(document, FLAG_IOCTL_OTHERS);
}

void Core::PostThrottlingState(time_t time)
{
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto *root = new TiXmlElement("Zelk");
    auto *memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", int32_t(CORE_ID));
    memory->SetAttribute("Throttling", isThrottling() ? 1 : 0);
    memory->SetAttribute("Time", std::to_string(int64_t(time)));
    root->LinkEndChild(memory);
    document.LinkEndChild(root);
    postDocument(document, FLAG_MASK2);
}

void Core::UpdateThrottling(bool low, time_t now)
{
    setThrottling(low);
    if (low) {
        if (lastLowMemoryTime == 0) {
            postText(LOW_MEMORY_TEXT);
            PostThrottlingState(now);
        }
        lastLowMemoryTime = now;
        return;
    }
    if (lastLowMemoryTime != 0 && secondsBetween(lastLowMemoryTime, now) > LEAVE_AFTER_SECONDS) {
        postText(MEMORY_OK_TEXT);
        PostThrottlingState(lastLowMemoryTime);
        lastLowMemoryTime = 0;
    }
}
