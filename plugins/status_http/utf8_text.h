// utf8_text.h - UTF-8 checks for texts from outside (the configuration file,
// plugin file names and descriptions, the core's 8-bit notices).
#pragma once

#include <string>

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const std::string &text);

// text with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, for outputs that must be UTF-8 (metrics labels, JSON, the page).
std::string asUtf8(const std::string &text);
