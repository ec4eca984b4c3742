// fuzz_settings.cpp - core.xml on arbitrary bytes: the core reads the setting
// and rewrites the file; the rewrite is the file in its own four-line form and
// reads back to the same setting.
//
// One core serves every input: reading the setting changes nothing in it but
// the setting document it posts, and delivering that document to an empty
// plugin table frees its copy. After each input the core's residue is
// checked to be none (nothing queued or held, no copy left, no request,
// reply or admission) and its plugin table empty, so the next input meets
// the core as the first one did.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <tinyxml.h>

#include "core/core.h"
#include "core/bus.h"
#include "fuzz_support.h"
#include "pluginhost/plugin_host.h"
#include "supervision/settings_file.h"

namespace {

// Real settings files are a few lines: small inputs reach every case of the
// reader (its depth bound included) and keep the run fast.
constexpr size_t MAX_INPUT_BYTES = 4096;

// The file's bytes; plain calls, so that the harness costs little beside
// the core.
std::string readAll(const std::string &path)
{
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, size_t(got));
    ::close(fd);
    return bytes;
}

void writeAll(const std::string &path, const uint8_t *data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        invariantBroken("the input could not be written");
    for (size_t done = 0; done < size;) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written <= 0)
            invariantBroken("the input could not be written");
        done += size_t(written);
    }
    ::close(fd);
}

std::string fileForm(bool enabled)
{
    TiXmlDocument document;
    buildSettingDocument(document, enabled);
    return settingsFileText(document);
}

Core *core = nullptr;
std::string settingsPath;
// The file in its own form for each setting; each reads back to its setting
// (checked once at start, so a rewrite equal to one reads back to it too).
std::string ownForm[2];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietLogging();
    for (bool enabled : {false, true}) {
        ownForm[enabled] = fileForm(enabled);
        if (throttlingEnabledInText(ownForm[enabled]) != enabled)
            invariantBroken("the file in its own form reads back to another setting");
    }
    settingsPath = scratchDirectory() + "/core.xml";
    ServerOptions options;
    options.settingsFile = settingsPath;
    core = new Core(wxFileName(scratchDirectory() + "/zelkserver"), options); // lives for the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MAX_INPUT_BYTES)
        return -1; // not added to the corpus
    writeAll(settingsPath, data, size);
    const bool enabled = core->ReadThrottlingSetting();
    if (readAll(settingsPath) != ownForm[enabled])
        invariantBroken("the rewritten core.xml is not in its own form");
    // The setting document went on the bus; with no plugin to keep it, its
    // delivery frees it, and the core is back where the input found it.
    core->deliverQueued();
    const BusResidue left = core->residue();
    if (left.copiesLive != 0)
        invariantBroken("a payload copy was not freed");
    if (!left.none() || core->pluginHost().table().size() != 0)
        invariantBroken("the core is not back to its empty state");
    return 0;
}
