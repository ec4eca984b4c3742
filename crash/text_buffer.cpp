// text_buffer.cpp - async-signal-safe text building.
#include "crash/text_buffer.h"

namespace crash {

// One byte is kept back for the terminator: a capacity of 4 holds three characters. Once full, the
// length stands still, so the text is a clean prefix with nothing later slipped in. It does not
// terminate; each public method does so after its last put.
void TextBuffer::put(char c)
{
    if (length + 1 < capacity)
        data[length++] = c;
    else
        overflowed = true;
}

// A null pointer appends nothing, like an empty string.
TextBuffer &TextBuffer::text(const char *value)
{
    for (; value != nullptr && *value != '\0'; ++value)
        put(*value);
    terminate();
    return *this;
}

// Copies zero bytes as well; size() counts them, while a reader of c_str() stops at the first.
TextBuffer &TextBuffer::bytes(const char *value, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        put(value[i]);
    terminate();
    return *this;
}

TextBuffer &TextBuffer::decimal(int64_t value)
{
    char digits[24];
    std::size_t count = 0;
    // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating
    // it as signed would overflow.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    // Digits come out lowest first and are put in reverse: -120 collects 0, 2, 1 and writes
    // "-120". The loop runs once even for 0, which gives "0".
    do {
        digits[count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        put('-');
    while (count > 0)
        put(digits[--count]);
    terminate();
    return *this;
}

TextBuffer &TextBuffer::hex(uintptr_t value)
{
    static const char DIGITS[] = "0123456789abcdef";
    // Two digits per byte are enough for the largest value.
    char digits[2 * sizeof value];
    std::size_t count = 0;
    do {
        digits[count++] = DIGITS[value & 0xF];
        value >>= 4;
    } while (value != 0);
    put('0');
    put('x');
    while (count > 0)
        put(digits[--count]);
    terminate();
    return *this;
}

TextBuffer &TextBuffer::escaped(const char *name)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    for (; name != nullptr && *name != '\0'; ++name) {
        // Taken as unsigned, since a plain char may be negative for bytes from 128 up and would
        // give a wrong table index. 0xE9 becomes "%E9", and '%' itself becomes "%25" so that
        // unescaping is unambiguous.
        const auto byte = static_cast<unsigned char>(*name);
        if (byte <= ' ' || byte == '%' || byte >= 127) {
            put('%');
            put(DIGITS[byte >> 4]);
            put(DIGITS[byte & 0xF]);
        } else {
            put(char(byte));
        }
    }
    terminate();
    return *this;
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Writing never overtakes reading, as three characters become one, so one buffer is enough. After
// false the text may be partly rewritten.
bool unescapeName(char *text)
{
    char *out = text;
    for (const char *in = text; *in != '\0'; ++in) {
        if (*in != '%') {
            *out++ = *in;
            continue;
        }
        const int high = hexValue(in[1]);
        // The second digit is read only when the first is valid; for a '%' at the very end, in[1]
        // is the terminator and in[2] would lie behind it.
        const int low = high < 0 ? -1 : hexValue(in[2]);
        // %00 is refused because a zero byte would end the name early.
        if (low < 0 || (high == 0 && low == 0))
            return false;
        *out++ = char(high * 16 + low);
        in += 2;
    }
    *out = '\0';
    return true;
}

} // namespace crash
