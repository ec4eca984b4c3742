// status_log.cpp - statusLog: the endpoint's name and ID on the shared log call.
#include "status_log.h"

#include "plugin_line.h"

void statusLog(int level, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    pluginLogV(STATUS_HTTP_ID, "status_http", level, format, arguments);
    va_end(arguments);
}
