/* plugin_health.h - a plugin says how it is doing.
 *
 * A plugin that loaded and opened may still be unable to do its work: a
 * recorder whose directory cannot be written, a bridge whose broker is
 * gone. It says so with one C function the server executable exports; the
 * server keeps the latest state of each plugin and shows it wherever it
 * shows its own health (the readiness check, the status line, the status
 * plugin's pages and metrics). The inspection tool exports the same symbol
 * (it reports the call with the library), so a plugin using it also loads
 * there.
 *
 *   function        zelkserver_plugin_health(pluginId, state, reason)
 *   pluginId        the ID the plugin gave in PluginInfo.id; a call with an
 *                   ID the server did not load is ignored
 *   state           ZELK_HEALTH_OK        doing its work
 *                   ZELK_HEALTH_DEGRADED  working, with less than it should
 *                                         (a lost connection it retries)
 *                   ZELK_HEALTH_FAILED    not doing its work (the server is
 *                                         not ready while a plugin says so)
 *                   any other value is taken as ZELK_HEALTH_FAILED
 *   reason          a short line for a person ("cannot create
 *                   recordings/x.raw: Permission denied"), or null for
 *                   none; copied, cut at ZELK_HEALTH_REASON_BYTES - 1 bytes,
 *                   line breaks made spaces
 *
 * Call it any time from the start of Load to the end of Unload, from any
 * thread, also from inside an entry point; it takes no lock of the bus and
 * never waits for one. Each call replaces the plugin's previous state and
 * reason: the server keeps the latest per plugin, nothing more. A plugin
 * that never calls it counts as ok once its Open has returned 0. Say a state
 * when it changes, not at every message: the server logs each change.
 *
 *   Example:
 *     zelkserver_plugin_health(MY_ID, ZELK_HEALTH_FAILED, "disk full");
 *     ...
 *     zelkserver_plugin_health(MY_ID, ZELK_HEALTH_OK, NULL);
 *
 * Compiles as C99 and as C++, for 32-bit and 64-bit processes.
 */
#ifndef ZELK_PLUGIN_HEALTH_H
#define ZELK_PLUGIN_HEALTH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZELK_HEALTH_OK = 0, ZELK_HEALTH_DEGRADED = 1, ZELK_HEALTH_FAILED = 2 };

/* A reason is kept in this many bytes with its NUL. */
#define ZELK_HEALTH_REASON_BYTES 256

void zelkserver_plugin_health(uint32_t pluginId, int state, const char *reason);

#ifdef __cplusplus
}
#endif

#endif
