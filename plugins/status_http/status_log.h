// status_log.h - the status endpoint's log lines, through the server's log.
#pragma once

#include <cstdint>

#include <zelkserver/plugin_log.h>

// The bus ID the endpoint registers under; it names the plugin in log lines.
constexpr uint32_t STATUS_HTTP_ID = 0x00485400u;

// printf-style, one line without a trailing newline; level is ZELK_LOG_*.
__attribute__((format(printf, 2, 3))) void statusLog(int level, const char *format, ...);
