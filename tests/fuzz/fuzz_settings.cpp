// fuzz_settings.cpp - core.xml on arbitrary bytes: the core reads the setting
// and rewrites the file; the rewrite is the file in its own four-line form and
// reads back to the same setting.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <tinyxml.h>

#include "core/core.h"
#include "core/bus.h"
#include "fuzz_support.h"
#include "supervision/settings_file.h"

namespace {

// Real settings files are a few lines: small inputs reach every case of the
// reader (its depth bound included) and keep the run fast.
constexpr size_t MAX_INPUT_BYTES = 4096;

std::string readAll(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string expectedFile(bool enabled)
{
    TiXmlDocument document;
    buildSettingDocument(document, enabled);
    return settingsFileText(document);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MAX_INPUT_BYTES)
        return -1; // not added to the corpus
    const std::string path = scratchDirectory() + "/core.xml";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    ServerOptions options;
    options.settingsFile = path;
    Core core(wxFileName(scratchDirectory() + "/zelkserver"), options);
    const bool enabled = core.ReadThrottlingSetting();
    const std::string rewritten = readAll(path);
    if (rewritten != expectedFile(enabled))
        invariantBroken("the rewritten core.xml is not in its own form");
    // The file's bytes were read by the core above; the parse is what counts.
    if (throttlingEnabledInText(rewritten) != enabled)
        invariantBroken("the rewritten core.xml reads back to another setting");
    // The setting document posted on the bus is freed by the stop's drain.
    core.Stop();
    if (core.bus().payloads().copiesMade() != core.bus().payloads().copiesFreed())
        invariantBroken("a payload copy was not freed");
    return 0;
}
