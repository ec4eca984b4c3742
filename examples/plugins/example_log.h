/* example_log.h - how the video source and recorder examples log.
 *
 * Standard error is the terminal only in the foreground run; in the daemon it
 * goes to /dev/null. So the examples log through the server's own log with
 * zelkserver_log (plugin_log.h): standard error or syslog, with the plugin's
 * file name in front, for example
 *   recorder.so: recording to recordings/segment-20270101-120000-0000.raw
 *
 * The reference to zelkserver_log is weak: in a host that does not export it
 * (a program of your own that loads the plugin to test it) it is null, the
 * plugin still loads, and exampleLog writes the line to standard error with
 * the plugin's ID in front instead. A weak reference also lets the plugin
 * link with -Wl,--no-undefined.
 *
 * exampleHealth states the plugin's health the same way
 * (zelkserver_plugin_health, plugin_health.h); in a host without it, it
 * does nothing.
 */
#ifndef EXAMPLE_LOG_H
#define EXAMPLE_LOG_H

#include <stdarg.h>
#include <stdio.h>

#include <zelkserver/plugin_health.h>
#include <zelkserver/plugin_log.h>

#pragma weak zelkserver_log
#pragma weak zelkserver_plugin_health

/* printf-style, one line without a trailing newline; level is ZELK_LOG_*. */
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
static inline void exampleLog(uint32_t pluginId, int level, const char *format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (zelkserver_log != NULL)
        zelkserver_log(pluginId, level, "%s", line);
    else
        fprintf(stderr, "plugin 0x%08X: %s\n", (unsigned)pluginId, line);
}

/* state is ZELK_HEALTH_*; reason a short line, or NULL. */
static inline void exampleHealth(uint32_t pluginId, int state, const char *reason)
{
    if (zelkserver_plugin_health != NULL)
        zelkserver_plugin_health(pluginId, state, reason);
}

#endif
