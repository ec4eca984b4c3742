// open.cpp - Open on every plugin, then the modules report.
//
// The report tells every plugin which modules are loaded: the core itself and
// one Plugin element per table row, in table order. Integer attributes are
// signed 32-bit decimals, so CORE_ID reads -2147483648.
#include <chrono>
#include <cstddef>
#include <string>

#include <tinyxml.h>
#include <wx/log.h>
#include <wx/string.h>

#include <zelkserver/notices.h>
#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_host.h"

namespace {

constexpr int VERSION_MAJOR = 4, VERSION_MINOR = 7, VERSION_RELEASE = 7, VERSION_BUILD = 29689;

// The bytes of a file name as the file system spells it.
std::string fileNameBytes(const wxString &name)
{
    return std::string(name.fn_str());
}

void setSigned(TiXmlElement &element, const char *name, int64_t value)
{
    element.SetAttribute(name, int(int32_t(uint32_t(uint64_t(value)))));
}

// Calls the row's Open and records its result and duration.
void openRow(PluginEntry &row)
{
    OpenRequest request{};
    request.size = sizeof request;
    request.version = PLUGIN_BLOCK_VERSION;
    OpenResponse response{};
    response.size = sizeof response;
    response.version = PLUGIN_BLOCK_VERSION;
    const auto before = std::chrono::steady_clock::now();
    const int32_t result = callPlugin(row, ENTRY_OPEN, &request, &response);
    const auto after = std::chrono::steady_clock::now();
    row.OpenTime = std::chrono::duration_cast<std::chrono::milliseconds>(after - before).count();
    row.OpenCode = result;
}

TiXmlElement *pluginElement(const std::string &fileName, int32_t openCode)
{
    auto *element = new TiXmlElement(ZELK_XML_PLUGIN);
    element->SetAttribute(ZELK_XML_FILENAME, fileName);
    element->SetAttribute(ZELK_XML_OPENED, 1);
    element->SetAttribute(ZELK_XML_OPEN_CODE, openCode);
    return element;
}

} // namespace

bool PluginHost::OpenPlugins()
{
    for (std::size_t index = 0; index < plugins.size(); ++index) {
        PluginEntry &row = plugins[index];
        // A plugin without an Open export is not opened; it keeps OpenCode 0.
        if (row.hasLibrary() && row.exports(ENTRY_OPEN)) {
            // Before the call, as before a Load: the last line names an Open
            // that takes the process down.
            wxLogMessage("opening plugin %s ID 0x%08X", row.fileName, unsigned(row.info.id));
            quarantined.entering(fileNameBytes(row.fileName), row.file, ENTRY_OPEN);
            openRow(row);
            quarantined.left();
            if (row.OpenCode != 0)
                wxLogWarning("plugin %s ID 0x%08X Open returned %d", row.fileName,
                             unsigned(row.info.id), int(row.OpenCode));
        }
    }

    const wxString version = wxString::Format("%d.%d.%d.%d", VERSION_MAJOR, VERSION_MINOR,
                                              VERSION_RELEASE, VERSION_BUILD);
    TiXmlElement *core = pluginElement(fileNameBytes(exeFileName.GetFullName()), 0);
    setSigned(*core, ZELK_XML_ID, CORE_ID);
    auto *module = new TiXmlElement(ZELK_XML_MODULE);
    module->SetAttribute(ZELK_XML_NAME, ZELK_CORE_MODULE_NAME);
    module->SetAttribute(ZELK_XML_VERSION, std::string(version.utf8_str()));
    setSigned(*module, ZELK_XML_ID, CORE_ID);
    module->LinkEndChild(core);
    auto *modules = new TiXmlElement(ZELK_XML_MODULES);
    modules->LinkEndChild(module);
    auto *root = new TiXmlElement(ZELK_XML_ROOT);
    root->SetAttribute(ZELK_XML_DELTA, 0);
    root->LinkEndChild(modules);
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    document.LinkEndChild(root);

    for (std::size_t index = 0; index < plugins.size(); ++index) {
        const PluginEntry &row = plugins[index];
        TiXmlElement *plugin = pluginElement(fileNameBytes(row.fileName), row.OpenCode);
        setSigned(*plugin, ZELK_XML_LOAD_TIME, row.LoadTime);
        setSigned(*plugin, ZELK_XML_OPEN_TIME, row.OpenTime);
        setSigned(*plugin, ZELK_XML_ID, row.info.id);
        module->LinkEndChild(plugin);
    }

    port.postDocument(document, FLAG_IOCTL_OTHERS);
    return true;
}
