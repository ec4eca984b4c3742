// control_bytes.cpp - text made safe for a line of the log or of the service manager.
#include "text/control_bytes.h"

#include <cstdint>

namespace {

bool isControl(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

void appendEscape(std::string &out, unsigned char byte)
{
    static const char HEX[] = "0123456789ABCDEF";
    if (byte == '\n') {
        out += "\\n";
        return;
    }
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
}

// The length of the valid UTF-8 sequence at text[at], 0 when there is none
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate
// or a code point beyond U+10FFFF).
size_t utf8SequenceAt(std::string_view text, size_t at)
{
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t point = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t index = 1; index < length; ++index) {
        if ((byte(at + index) & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (byte(at + index) & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string escapeControlBytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isControl(byte))
            appendEscape(out, byte);
        else
            out += c;
    }
    return out;
}

std::string escapedFileName(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        const size_t length = utf8SequenceAt(bytes, at);
        if (length == 0 || isControl(byte)) {
            appendEscape(out, byte);
            ++at;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}
