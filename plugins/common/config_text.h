// config_text.h - small text rules the shipped plugins' configuration
// readers share.
#pragma once

#include <string>

// text without the blanks, tabs and carriage returns at both ends.
inline std::string trimmedBlanks(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}
