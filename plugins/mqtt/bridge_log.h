// bridge_log.h - the bridge's log lines: through the server's log when the
// server offers one, else on standard error.
#pragma once

#include <cstdint>

#include <zelkserver/plugin_log.h>

// The bus ID the bridge registers under; it names the bridge in log lines.
constexpr uint32_t MQTT_BRIDGE_ID = 0x004D5100u;

// printf-style, one line without a trailing newline; level is ZELK_LOG_*.
__attribute__((format(printf, 2, 3))) void bridgeLog(int level, const char *format, ...);
