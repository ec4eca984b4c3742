// text_buffer.h - text built in a fixed buffer, without allocation or stdio,
// so that a signal handler may use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crash {

class TextBuffer {
public:
    TextBuffer(char *storage, std::size_t capacity) : data(storage), capacity(capacity) { terminate(); }

    TextBuffer &text(const char *value);
    TextBuffer &bytes(const char *value, std::size_t count);
    TextBuffer &decimal(int64_t value);
    TextBuffer &hex(uintptr_t value); // "0x" and lower-case digits
    // A file name as one word: bytes below '!', '%' and 127 and above as
    // %XX, so that no space or line break is left.
    TextBuffer &escaped(const char *name);

    const char *c_str() const { return data; }
    std::size_t size() const { return length; }
    // False when something did not fit (the text is then cut).
    bool complete() const { return !overflowed; }

private:
    void put(char c);
    void terminate() { data[length < capacity ? length : capacity - 1] = '\0'; }

    char *data;
    std::size_t capacity;
    std::size_t length = 0;
    bool overflowed = false;
};

// The text of a name escaped by TextBuffer::escaped, back to its bytes, in
// place; false when an escape is malformed.
bool unescapeName(char *text);

} // namespace crash
