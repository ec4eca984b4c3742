// fuzz_support.h - what the fuzz targets share: a reader that turns the input
// into values (zeros once it is used up), a scratch directory per process, and
// the report of a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data(data), size(size) {}

    bool empty() const { return offset >= size; }
    uint8_t byte() { return offset < size ? data[offset++] : 0; }
    uint32_t word()
    {
        uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8)
            value |= uint32_t(byte()) << shift;
        return value;
    }
    // One of count choices (count > 0).
    unsigned pick(unsigned count) { return byte() % count; }
    // Up to length bytes into out; what is missing stays as it was.
    void fill(void *out, size_t length);

private:
    const uint8_t *data;
    size_t size;
    size_t offset = 0;
};

// A directory of this process, made on first use and removed at exit.
const std::string &scratchDirectory();

// The number of threads this process runs now (0 when it cannot be read).
std::size_t threadCount();
// Whether a thread of this process has a name that starts with prefix.
bool threadNamed(const char *prefix);

// Quiets the framework's log (every refused plugin would be logged).
void quietLogging();

// Ends the process with the broken invariant, so the fuzzer keeps the input.
[[noreturn]] void invariantBroken(const char *what);
