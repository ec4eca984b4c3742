// bridge_documents.cpp - the core's XML documents and text notices as JSON.
#include "bridge_documents.h"

#include <cstring>

#include <cstdlib>

#include <tinyxml.h>

#include <zelkserver/media.h>
#include <zelkserver/notices.h>

namespace {

// XML integers are signed; bus IDs read better unsigned (CORE_ID 2147483648).
uint32_t idAttribute(const TiXmlElement *element)
{
    // A missing ID gives 0. The cast wraps a negative number modulo 2^32, so the text
    // "-2147483648" becomes 2147483648.
    const char *text = element->Attribute(ZELK_XML_ID);
    return text == nullptr ? 0u : uint32_t(std::strtol(text, nullptr, 10));
}

std::optional<int64_t> integerAttribute(const TiXmlElement *element, const char *name)
{
    const char *text = element->Attribute(name);
    // Nothing means only that the attribute is absent. An attribute that is there but doesn't
    // start with a number still gives 0, because strtoll reports no digits that way.
    if (text == nullptr)
        return std::nullopt;
    return std::strtoll(text, nullptr, 10);
}

nlohmann::json optionalJson(const std::optional<int64_t> &value)
{
    // A default-made json value is null, so a missing number shows in the output as null and not
    // as 0.
    return value ? nlohmann::json(*value) : nlohmann::json();
}

std::string textAttribute(const TiXmlElement *element, const char *name)
{
    const char *text = element->Attribute(name);
    return text == nullptr ? std::string() : std::string(text);
}

// The element returned belongs to document, so the caller must keep that document alive for as
// long as it walks the tree. Null stands both for text that does not parse and for a document
// without a root element.
const TiXmlElement *parsedRoot(TiXmlDocument &document, const std::string &xml)
{
    document.Parse(xml.c_str());
    return document.Error() ? nullptr : document.RootElement();
}

nlohmann::json pluginJson(const TiXmlElement *plugin)
{
    // A missing open flag or open code reads as 0, hence "opened" false, while the two times stay
    // null when absent, so that "not measured" can be told from 0 ms.
    return {
        {"file", textAttribute(plugin, ZELK_XML_FILENAME)},
        {"id", idAttribute(plugin)},
        {"opened", integerAttribute(plugin, ZELK_XML_OPENED).value_or(0) != 0},
        {"open_code", integerAttribute(plugin, ZELK_XML_OPEN_CODE).value_or(0)},
        {"load_time_ms", optionalJson(integerAttribute(plugin, ZELK_XML_LOAD_TIME))},
        {"open_time_ms", optionalJson(integerAttribute(plugin, ZELK_XML_OPEN_TIME))},
    };
}

} // namespace

DocumentKind classifyDocument(const std::string &xml)
{
    switch (zelk_document_kind(xml.data(), xml.size())) {
    case ZELK_DOCUMENT_MODULES:
        return DocumentKind::Modules;
    case ZELK_DOCUMENT_SETTING:
        return DocumentKind::Setting;
    case ZELK_DOCUMENT_STATE:
        return DocumentKind::State;
    default:
        return DocumentKind::Other;
    }
}

std::optional<nlohmann::json> modulesJson(const std::string &xml)
{
    TiXmlDocument document;
    const TiXmlElement *root = parsedRoot(document, xml);
    const TiXmlElement *modules = root ? root->FirstChildElement(ZELK_XML_MODULES) : nullptr;
    // Text that does not parse, has no root or lacks the modules element directly under the root
    // all end here, since each leaves modules null.
    if (modules == nullptr)
        return std::nullopt;
    // "core" stays null, and "plugins" an empty array, until the loops below find something, so
    // both keys are present in each report returned.
    nlohmann::json report{{"core", nullptr}, {"plugins", nlohmann::json::array()}};
    for (const TiXmlElement *module = modules->FirstChildElement(ZELK_XML_MODULE); module != nullptr;
         module = module->NextSiblingElement(ZELK_XML_MODULE)) {
        const uint32_t moduleId = idAttribute(module);
        for (const TiXmlElement *plugin = module->FirstChildElement(ZELK_XML_PLUGIN); plugin != nullptr;
             plugin = plugin->NextSiblingElement(ZELK_XML_PLUGIN)) {
            // The module's own element (the core) carries the module's ID.
            if (report["core"].is_null() && idAttribute(plugin) == moduleId) {
                // Only the first plugin whose ID equals its module's ID becomes the core, and the
                // continue keeps it out of the plugin list. Once "core" is filled, a later plugin
                // with a matching ID is listed like the others.
                report["core"] = {{"name", textAttribute(module, ZELK_XML_NAME)},
                                  {"version", textAttribute(module, ZELK_XML_VERSION)},
                                  {"id", moduleId},
                                  {"file", textAttribute(plugin, ZELK_XML_FILENAME)}};
                continue;
            }
            report["plugins"].push_back(pluginJson(plugin));
        }
    }
    return report;
}

bool MemoryView::apply(const std::string &xml)
{
    // The kind must be settled before the parse: both documents are read through the same
    // throttling attribute of the memory element, and only the kind tells which field it belongs
    // to.
    const DocumentKind kind = classifyDocument(xml);
    if (kind != DocumentKind::Setting && kind != DocumentKind::State)
        return false;
    TiXmlDocument document;
    const TiXmlElement *root = parsedRoot(document, xml);
    const TiXmlElement *memory = root ? root->FirstChildElement(ZELK_XML_MEMORY) : nullptr;
    const std::optional<int64_t> throttling =
        memory ? integerAttribute(memory, ZELK_XML_THROTTLING) : std::nullopt;
    // Nothing has been stored up to this point, so a document that is refused leaves the earlier
    // picture whole.
    if (!throttling)
        return false;
    // Each kind updates its own fields and leaves the other's alone, so the view joins the latest
    // setting with the latest state in whichever order they come.
    if (kind == DocumentKind::Setting) {
        throttlingEnabled = *throttling != 0;
    } else {
        lowMemory = *throttling != 0;
        // The time is replaced even when this state document has none, so an old time is never
        // shown beside a newer state.
        time = integerAttribute(memory, ZELK_XML_TIME);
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

namespace {

// "key=value" words after a media event's name: a word without '=' (or
// whose key is not a plain lower-case word) belongs to the value before
// it, so a reason or a path may hold blanks. Values of digits are numbers.
void addMediaFields(nlohmann::json &event, const std::string &fields)
{
    std::string key, value;
    // Stores the field gathered so far. The key is empty until the first field starts, so words
    // ahead of it are dropped.
    auto flush = [&] {
        if (key.empty())
            return;
        // At most 18 digits count as a number, which always fits 64 bits, so stoull cannot throw.
        // Longer runs of digits stay text, and "007" becomes 7.
        const bool number = !value.empty() && value.size() < 19 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        event[key] = number ? nlohmann::json(std::stoull(value)) : nlohmann::json(value);
    };
    size_t at = 0;
    while (at < fields.size()) {
        size_t end = fields.find(' ', at);
        if (end == std::string::npos)
            end = fields.size();
        const std::string word = fields.substr(at, end - at);
        const size_t equals = word.find('=');
        // The first character outside the allowed set must be the '=' itself. In "reason=no route
        // path=/a B=1.mp4" the words "route" and "B=1.mp4" start no field, so reason is "no route"
        // and path is "/a B=1.mp4".
        const bool startsField = equals != std::string::npos && equals > 0 &&
                                 word.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == equals;
        if (startsField) {
            flush();
            key = word.substr(0, equals);
            value = word.substr(equals + 1);
        } else if (!key.empty()) {
            // Two blanks in a row yield an empty word, which adds just its blank, so the spacing
            // inside a value is kept.
            value += " " + word;
        }
        at = end + 1;
    }
    // A field is stored when the next one starts, so the last one needs this extra call.
    flush();
}

} // namespace

nlohmann::json eventJson(uint64_t seq, int64_t timeSeconds, const std::string &text)
{
    // The event starts out as plain "text", and the tests below only change the kind on a match,
    // so an unknown notice is still published in full.
    nlohmann::json event{{"seq", seq}, {"time", timeSeconds}, {"kind", "text"}, {"text", text}};
    int seconds = 0;
    if (zelk_notice_clock_jump(text.data(), text.size(), &seconds)) {
        event["kind"] = "clock_jump";
        event["seconds"] = seconds;
    } else if (zelk_notice_is(text.data(), text.size(), ZELK_TEXT_MEMORY_LOW)) {
        event["kind"] = "memory_low";
    } else if (zelk_notice_is(text.data(), text.size(), ZELK_TEXT_MEMORY_OK)) {
        event["kind"] = "memory_ok";
    } else {
        for (const auto &[words, kind] : {std::pair{ZELK_EVENT_STREAM_LOST, "stream_lost"},
                                          std::pair{ZELK_EVENT_STREAM_RESTORED, "stream_restored"},
                                          std::pair{ZELK_EVENT_SEGMENT_CLOSED, "segment_closed"}}) {
            if (zelk_event_is(text.data(), text.size(), words)) {
                event["kind"] = kind;
                // The rest of the line begins with the blank after the event's words. That gives
                // one empty first word, which is ignored because no key is set yet.
                addMediaFields(event, text.substr(std::strlen(words)));
            }
        }
    }
    return event;
}

std::string jsonText(const nlohmann::json &value)
{
    // An indent of -1 keeps the text on one line, and false leaves non-ASCII characters unescaped.
    // With the default error handler dump would throw on a byte that is not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
