// settings_file.h - the throttling setting in core.xml: the setting document,
// the lenient reader and the atomic replacement of the file.
#pragma once

#include <cstddef>
#include <string>

class TiXmlDocument;

// Fills an empty document with the setting:
// <?xml ?><Zelk Delta="0"><Memory ID="-2147483648" Throttling="1|0" /></Zelk>
void buildSettingDocument(TiXmlDocument &document, bool enabled);

// The document as the settings file holds it: one node per line, children
// indented by four spaces, every line ended by a line feed.
std::string settingsFileText(const TiXmlDocument &document);

// Reads the setting from the file at path. Only a Throttling attribute whose
// leading integer is 0 turns throttling off; anything else leaves it on. A
// path that is not a regular file of at most 1 MiB counts as unreadable.
bool readThrottlingEnabled(const std::string &path);

// The same reading on the bytes of a settings file (up to their first NUL
// byte, as the parser reads them). Text whose elements nest more than
// MAX_SETTINGS_DEPTH levels deep counts as malformed and is not parsed.
bool throttlingEnabledInText(const std::string &text);

// Far deeper than a settings file ever nests (its own form: 2), far below
// what the scheduler thread's stack survives in the parser's recursion.
constexpr std::size_t MAX_SETTINGS_DEPTH = 256;

// The bytes of the file at path, when it is a regular file of at most 1 MiB.
// False (nothing read) for anything else, also for a path that cannot be
// opened. Never blocks on a pipe.
bool readSettingsBytes(const std::string &path, std::string &bytes);

// The setting as the text of a Throttling attribute says it: false only when
// the text starts (after white space, with an optional sign) with an integer
// equal to 0. A null text leaves throttling on.
bool throttlingValueEnabled(const char *text);

// Replaces the file at path with bytes, atomically: the bytes go to a new file
// beside it (beside the link's final target when path is a symbolic link, so
// the link survives), are flushed to disk and renamed over it. False when any
// step failed (errno then says why); the old file is then untouched.
bool replaceFileAtomically(const std::string &path, const std::string &bytes);

// The file path finally names, symbolic links followed (also a dangling
// one, whose target a replacement creates); "" when the chain does not end.
std::string finalLinkTarget(const std::string &path);
