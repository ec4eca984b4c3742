// plugin_code.h - the code of every plugin library, by address range.
//
// Recorded on the loading thread once a library is open, before any of its
// code runs; read by the crash handler, which may run on any thread at any
// moment: a fixed table of plain slots, published one at a time through an
// atomic count, never changed once published. No allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crash {

// Which version of a plugin file crashed: a changed size or modification
// time means a rebuilt or upgraded plugin.
struct FileIdentity {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity &) const = default;
};

inline constexpr std::size_t MAX_CODE_SEGMENTS = 8;
inline constexpr std::size_t MAX_PLUGIN_NAME = 256;

struct PluginCode {
    uintptr_t start[MAX_CODE_SEGMENTS];
    uintptr_t end[MAX_CODE_SEGMENTS];
    std::size_t segments;
    char name[MAX_PLUGIN_NAME]; // the file name, cut to fit
    FileIdentity file;
};

// Records the executable segments of the library holding anySymbol (an
// address inside it, such as its Load export). False when the table is full
// or no loaded object holds the address.
bool recordPluginCode(const void *anySymbol, const char *fileName, const FileIdentity &file);

// The plugin whose code holds address, or null. Async-signal-safe.
const PluginCode *pluginAt(const void *address);

// Forgets every library (a test's next server, or after the unload).
void forgetPluginCode();

} // namespace crash
