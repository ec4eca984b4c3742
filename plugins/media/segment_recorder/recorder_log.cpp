// recorder_log.cpp - recorderLog through the server's log.
#include "recorder_log.h"

#include <cstdarg>

#include "plugin_line.h"

void recorderLog(int level, const char *format, ...)
{
    // pluginLogV takes a va_list, so the arguments are opened here and ended after it returns.
    va_list arguments;
    va_start(arguments, format);
    pluginLogV(SEGMENT_RECORDER_ID, "segment_recorder", level, format, arguments);
    va_end(arguments);
}
