// plugin_description_text.h - a plugin's zelkserver_plugin_description as
// the server shows it: copied out of the library, cut and cleaned.
//
// Shared by the server and the inspection tool, so both show the same text.
#pragma once

#include <string>

#include <zelkserver/plugin_description.h>

struct PluginDescriptionText {
    bool present = false; // the library defines a usable description
    std::string name;
    std::string version;
    std::string summary;
    std::string licence;
    std::string url;
};

// The description at symbol (the library's zelkserver_plugin_description,
// or null when it defines none). A block too small for its fields or of
// version 0 counts as none; each text is cut to its limit (plugin_description.h)
// and loses its characters below 0x20.
PluginDescriptionText describedBy(const void *symbol);

// The description for the line that logs the loading: "Name version
// (licence): summary <url>", each part only when given; "" for none.
std::string descriptionLine(const PluginDescriptionText &description);
