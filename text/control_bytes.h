// control_bytes.h - text made safe for a line of the log or of the service manager.
//
// A line written to the log, the journal or the service manager ends at a
// line feed, and a terminal acts on CR and ESC: text that comes from outside
// (a file name, a plugin's log text) must not carry them raw, or it could
// split one line into two and forge the second. These functions write every
// byte below 0x20 and 0x7F as an escape: a line feed as the two characters
// "\n", any other as "\xNN" (two upper-case hex digits). Bytes of 0x80 and
// above are left as they are (they belong to UTF-8 text), and so is every
// other printable byte, the backslash included.
#pragma once

#include <string>
#include <string_view>

// The text with its control bytes escaped.
std::string escapeControlBytes(std::string_view text);

// A file name as the directory gave its bytes, for showing: control bytes
// escaped as above, and each byte that is not part of valid UTF-8 written
// as "\xNN" too, so that the name shown is valid UTF-8 and names the bytes.
std::string escapedFileName(std::string_view bytes);
