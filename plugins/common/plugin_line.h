// plugin_line.h - log lines of a shipped plugin: through the server's log
// when the server offers one, else on standard error.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <zelkserver/plugin_log.h>

// printf-style with the arguments in a va_list; one line without a trailing
// newline, cut at 1023 bytes; level is ZELK_LOG_*. Without the server's
// zelkserver_log (a host that does not export it) the line goes to standard
// error as "<name>: <level>: <line>".
void pluginLogV(uint32_t pluginId, const char *name, int level, const char *format, va_list arguments);
