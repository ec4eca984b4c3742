/* plugin_log.h - the server's log, open to plugins.
 *
 * In the daemon run a plugin's standard error is the server's (each line
 * becomes one of the server's info lines in syslog, told apart from the
 * server's own by nothing), so the server exports one C function that
 * writes a line of the plugin's through its own log: standard error in the foreground, syslog in the
 * daemon, with the plugin's file name in front. The symbol lives in the
 * server executable and is resolved by the dynamic loader when the plugin is
 * loaded; the inspection tool exports the same symbol, so a plugin using it
 * also loads there.
 *
 *   function        zelkserver_log(pluginId, level, format, ...)
 *   pluginId        the ID the plugin gave in PluginInfo.id; the line is
 *                   named by the file of the plugin library whose code made
 *                   the call, and by this ID only when the call comes from
 *                   outside every plugin library (an ID the server does not
 *                   know is then shown as "plugin 0x%08X")
 *   level           one of ZELK_LOG_* below; anything else logs as info;
 *                   ZELK_LOG_DEBUG lines only when the server runs with
 *                   --verbose
 *   format, ...     printf-style; the line needs no trailing newline;
 *                   control bytes in it (below 0x20, and 0x7F) are written
 *                   escaped, a line feed as the two characters \n, any
 *                   other as \xNN, so one call is always one line (UTF-8
 *                   text is written as it is)
 *
 * It may be called from any thread, at any time from the start of Load to
 * the end of Unload. A line is cut at 1023 bytes.
 *
 *   Example:  zelkserver_log(MY_ID, ZELK_LOG_WARNING, "camera %d lost", n);
 *
 * Compiles as C99 and as C++.
 */
#ifndef ZELK_PLUGIN_LOG_H
#define ZELK_PLUGIN_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_LOG_ERROR 0
#define ZELK_LOG_WARNING 1
#define ZELK_LOG_INFO 2
#define ZELK_LOG_DEBUG 3

#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void zelkserver_log(uint32_t pluginId, int level, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
