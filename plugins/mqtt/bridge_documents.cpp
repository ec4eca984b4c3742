// bridge_documents.cpp - the core's XML documents and text notices as JSON.
#include "bridge_documents.h"

#include <cstdio>
#include <cstdlib>

#include <tinyxml.h>

namespace {

// XML integers are signed; bus IDs read better unsigned (CORE_ID 2147483648).
uint32_t idAttribute(const TiXmlElement *element)
{
    const char *text = element->Attribute("ID");
    return text == nullptr ? 0u : uint32_t(std::strtol(text, nullptr, 10));
}

std::optional<int64_t> integerAttribute(const TiXmlElement *element, const char *name)
{
    const char *text = element->Attribute(name);
    if (text == nullptr)
        return std::nullopt;
    return std::strtoll(text, nullptr, 10);
}

nlohmann::json optionalJson(const std::optional<int64_t> &value)
{
    return value ? nlohmann::json(*value) : nlohmann::json();
}

std::string textAttribute(const TiXmlElement *element, const char *name)
{
    const char *text = element->Attribute(name);
    return text == nullptr ? std::string() : std::string(text);
}

const TiXmlElement *parsedRoot(TiXmlDocument &document, const std::string &xml)
{
    document.Parse(xml.c_str());
    return document.Error() ? nullptr : document.RootElement();
}

nlohmann::json pluginJson(const TiXmlElement *plugin)
{
    return {
        {"file", textAttribute(plugin, "Filename")},
        {"id", idAttribute(plugin)},
        {"opened", integerAttribute(plugin, "Opened").value_or(0) != 0},
        {"open_code", integerAttribute(plugin, "OpenCode").value_or(0)},
        {"load_time_ms", optionalJson(integerAttribute(plugin, "LoadTime"))},
        {"open_time_ms", optionalJson(integerAttribute(plugin, "OpenTime"))},
    };
}

} // namespace

DocumentKind classifyDocument(const std::string &xml)
{
    if (xml.find("<Modules") != std::string::npos)
        return DocumentKind::Modules;
    if (xml.find("<Memory ") == std::string::npos)
        return DocumentKind::Other;
    return xml.find(" Time=\"") != std::string::npos ? DocumentKind::State
                                                      : DocumentKind::Setting;
}

std::optional<nlohmann::json> modulesJson(const std::string &xml)
{
    TiXmlDocument document;
    const TiXmlElement *root = parsedRoot(document, xml);
    const TiXmlElement *modules = root ? root->FirstChildElement("Modules") : nullptr;
    if (modules == nullptr)
        return std::nullopt;
    nlohmann::json report{{"core", nullptr}, {"plugins", nlohmann::json::array()}};
    for (const TiXmlElement *module = modules->FirstChildElement("Module"); module != nullptr;
         module = module->NextSiblingElement("Module")) {
        const uint32_t moduleId = idAttribute(module);
        for (const TiXmlElement *plugin = module->FirstChildElement("Plugin"); plugin != nullptr;
             plugin = plugin->NextSiblingElement("Plugin")) {
            // The module's own element (the core) carries the module's ID.
            if (report["core"].is_null() && idAttribute(plugin) == moduleId) {
                report["core"] = {{"name", textAttribute(module, "Name")},
                                  {"version", textAttribute(module, "Version")},
                                  {"id", moduleId},
                                  {"file", textAttribute(plugin, "Filename")}};
                continue;
            }
            report["plugins"].push_back(pluginJson(plugin));
        }
    }
    return report;
}

bool MemoryView::apply(const std::string &xml)
{
    const DocumentKind kind = classifyDocument(xml);
    if (kind != DocumentKind::Setting && kind != DocumentKind::State)
        return false;
    TiXmlDocument document;
    const TiXmlElement *root = parsedRoot(document, xml);
    const TiXmlElement *memory = root ? root->FirstChildElement("Memory") : nullptr;
    const std::optional<int64_t> throttling =
        memory ? integerAttribute(memory, "Throttling") : std::nullopt;
    if (!throttling)
        return false;
    if (kind == DocumentKind::Setting) {
        throttlingEnabled = *throttling != 0;
    } else {
        lowMemory = *throttling != 0;
        time = integerAttribute(memory, "Time");
    }
    return true;
}

nlohmann::json MemoryView::json() const
{
    return {
        {"throttling_enabled", throttlingEnabled ? nlohmann::json(*throttlingEnabled) : nullptr},
        {"low_memory", lowMemory ? nlohmann::json(*lowMemory) : nullptr},
        {"time", optionalJson(time)},
    };
}

nlohmann::json eventJson(uint64_t seq, int64_t timeSeconds, const std::string &text)
{
    nlohmann::json event{{"seq", seq}, {"time", timeSeconds}, {"kind", "text"}, {"text", text}};
    int seconds = 0;
    if (std::sscanf(text.c_str(), "system time changed by %d seconds", &seconds) == 1) {
        event["kind"] = "clock_jump";
        event["seconds"] = seconds;
    } else if (text == "available system memory is low, throttling video") {
        event["kind"] = "memory_low";
    } else if (text == "available system memory ok, not throttling video") {
        event["kind"] = "memory_ok";
    }
    return event;
}

std::string jsonText(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
