// plugin_log_export.cpp - zelkserver_log, the one symbol the server
// executable exports to its plugins (see include/zelkserver/plugin_log.h).
//
// Alone in its file: the executable pulls it in by name, and nothing else
// that links the core (tests, the benchmark, tools with their own
// zelkserver_log) gets it.
#include <zelkserver/plugin_log.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "core/core.h"

namespace {
// A plugin's line is cut here (the header promises 1023 bytes).
constexpr std::size_t LINE_BYTES = 1024;
} // namespace

extern "C" __attribute__((visibility("default"))) void zelkserver_log(uint32_t pluginId, int level,
                                                                     const char *format, ...)
{
    if (format == nullptr)
        return;
    // The code that called: its library names the line, whatever ID it gave.
    const void *caller = __builtin_extract_return_addr(__builtin_return_address(0));
    char line[LINE_BYTES];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    Core::withCurrent([&](Core &core) { core.logForPlugin(caller, pluginId, level, line); });
}

