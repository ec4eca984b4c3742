// plugin_code.cpp - the table of plugin code ranges.
#include "crash/plugin_code.h"

#include <atomic>
#include <cstring>
#include <link.h>

namespace crash {

namespace {

// Keeps a fixed table of the plugins' executable address ranges, so that a signal handler can map
// an address to a plugin without allocating or locking. recordPluginCode fills the next slot by
// walking the loaded objects with dl_iterate_phdr and then raises the published count; pluginAt
// reads only slots below that count. Slots are filled without a lock, so two recordings must not
// overlap.
constexpr std::size_t MAX_PLUGINS = 256;

PluginCode table[MAX_PLUGINS];
std::atomic<std::size_t> published{0};

struct Search {
    uintptr_t address;
    PluginCode *slot;
    bool found;
};

bool holds(const dl_phdr_info &object, uintptr_t address)
{
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = object.dlpi_phdr[i];
        const uintptr_t start = object.dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD && address >= start && address < start + header.p_memsz)
            return true;
    }
    return false;
}

int collectSegments(dl_phdr_info *object, size_t, void *data)
{
    auto &search = *static_cast<Search *>(data);
    if (!holds(*object, search.address))
        return 0;
    search.found = true;
    for (int i = 0; i < object->dlpi_phnum && search.slot->segments < MAX_CODE_SEGMENTS; ++i) {
        const ElfW(Phdr) &header = object->dlpi_phdr[i];
        // holds accepts a symbol in any loaded segment, data included, but only executable
        // segments are kept, since the addresses looked up later are those of instructions.
        if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0)
            continue;
        const uintptr_t start = object->dlpi_addr + header.p_vaddr;
        search.slot->start[search.slot->segments] = start;
        search.slot->end[search.slot->segments] = start + header.p_memsz;
        ++search.slot->segments;
    }
    return 1;
}

} // namespace

bool recordPluginCode(const void *anySymbol, const char *fileName, const FileIdentity &file)
{
    const std::size_t index = published.load(std::memory_order_relaxed);
    if (index >= MAX_PLUGINS)
        return false;
    PluginCode &slot = table[index];
    slot = PluginCode{};
    std::strncpy(slot.name, fileName, MAX_PLUGIN_NAME - 1);
    slot.file = file;
    Search search{reinterpret_cast<uintptr_t>(anySymbol), &slot, false};
    dl_iterate_phdr(collectSegments, &search);
    // The count has not moved yet, so a slot given up here stays invisible to pluginAt and the
    // next recording reuses it.
    if (!search.found || slot.segments == 0)
        return false;
    published.store(index + 1, std::memory_order_release);
    return true;
}

const PluginCode *pluginAt(const void *address)
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    const std::size_t count = published.load(std::memory_order_acquire);
    // The latest first: a file loaded again after its unload is found as
    // it is mapped now.
    for (std::size_t index = count; index-- > 0;) {
        const PluginCode &slot = table[index];
        for (std::size_t s = 0; s < slot.segments; ++s)
            if (at >= slot.start[s] && at < slot.end[s])
                return &slot;
    }
    return nullptr;
}

void forgetPluginCode()
{
    // Only the count drops; old entries stay in the table until later recordings overwrite them
    // from slot 0 on.
    published.store(0, std::memory_order_release);
}

} // namespace crash
