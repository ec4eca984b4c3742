// plugin_description_text.cpp - a plugin's description, copied and cleaned.
#include "plugin_rules/plugin_description_text.h"

#include <cstddef>
#include <cstring>

namespace {

// Longest texts kept, in bytes (the statistics rows have room for these).
constexpr std::size_t SHORT_TEXT = 63;   // name, licence
constexpr std::size_t VERSION_TEXT = 31;
constexpr std::size_t LONG_TEXT = 255;   // summary, URL

// Up to limit bytes of text, without control characters; "" for null.
std::string cleaned(const char *text, std::size_t limit)
{
    std::string kept;
    if (text == nullptr)
        return kept;
    const std::size_t length = strnlen(text, limit);
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7F)
            kept += text[i];
    return kept;
}

} // namespace

PluginDescriptionText describedBy(const void *symbol)
{
    PluginDescriptionText text;
    if (symbol == nullptr)
        return text;
    const auto *block = static_cast<const ZelkPluginDescription *>(symbol);
    if (block->size < sizeof(ZelkPluginDescription) || block->version == 0)
        return text;
    text.present = true;
    text.name = cleaned(block->name, SHORT_TEXT);
    text.version = cleaned(block->versionText, VERSION_TEXT);
    text.summary = cleaned(block->summary, LONG_TEXT);
    text.licence = cleaned(block->licence, SHORT_TEXT);
    text.url = cleaned(block->url, LONG_TEXT);
    return text;
}

std::string descriptionLine(const PluginDescriptionText &description)
{
    if (!description.present)
        return std::string();
    std::string line = description.name;
    auto add = [&line](const std::string &separator, const std::string &part, const std::string &end = "") {
        if (part.empty())
            return;
        line += (line.empty() ? "" : separator) + part + end;
    };
    add(" ", description.version);
    if (!description.licence.empty())
        line += (line.empty() ? "(" : " (") + description.licence + ")";
    add(": ", description.summary);
    if (!description.url.empty())
        line += (line.empty() ? "<" : " <") + description.url + ">";
    return line;
}
