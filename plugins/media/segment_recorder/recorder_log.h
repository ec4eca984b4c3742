// recorder_log.h - the segment recorder's log lines and bus ID.
#pragma once

#include <cstdint>

#include <zelkserver/plugin_log.h>

constexpr uint32_t SEGMENT_RECORDER_ID = 0x00535200u;

__attribute__((format(printf, 2, 3))) void recorderLog(int level, const char *format, ...);
