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
 * Reading health (a status or bridge plugin): two more calls, with the same
 * thread and lock rules.
 *
 *   function   zelkserver_readiness(out)
 *              fills a ZelkReadiness: whether the server is ready, and if
 *              not, why; 0 when filled, -1 when out is null, its size word
 *              is smaller than 16, or no server runs (the inspection tool)
 *   function   zelkserver_plugin_health_of(index, reason, reasonBytes)
 *              the latest state of the plugin in row index (the rows of
 *              zelkserver_plugin_statistics); a plugin that never stated one
 *              is ZELK_HEALTH_OK. Copies its reason into reason when reason
 *              is not null (NUL-ended, cut to reasonBytes - 1; "" for none).
 *              -1 past the last plugin row, or while there are no rows.
 *
 * Ready means: every plugin file in the plugin directory was loaded, every
 * plugin was opened with Open code 0 (or, for one whose Open failed, its
 * latest state is ok, as after a retry that succeeded), and no plugin's
 * latest state is failed. Not ready before every Open has returned and from
 * the start of the stop.
 *
 * ZelkReadiness (the same layout for 32-bit and 64-bit processes):
 *   off  field        set by  meaning
 *   0    size         caller  sizeof(ZelkReadiness); core: bytes filled
 *   4    version      core    ZELK_READINESS_VERSION
 *   8    ready        core    1 when ready, else 0
 *   12   reasonCount  core    reasons the server has now (0 when ready)
 *   16   reasons      core    one reason a line, each ended by '\n', then
 *                             a NUL byte; lines that do not fit are left
 *                             out whole (reasonCount still counts them)
 * The caller sets the size word (zelk_readiness_block() does); the server
 * fills no byte past it.
 *
 * Compiles as C99 and as C++, for 32-bit and 64-bit processes.
 */
#ifndef ZELK_PLUGIN_HEALTH_H
#define ZELK_PLUGIN_HEALTH_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZELK_HEALTH_OK = 0, ZELK_HEALTH_DEGRADED = 1, ZELK_HEALTH_FAILED = 2 };

/* A reason is kept in this many bytes with its NUL. */
#define ZELK_HEALTH_REASON_BYTES 256

void zelkserver_plugin_health(uint32_t pluginId, int state, const char *reason);

#define ZELK_READINESS_VERSION 1u
#define ZELK_READINESS_TEXT_BYTES 4096

typedef struct ZelkReadiness {
    uint32_t size;
    uint32_t version;
    uint32_t ready;
    uint32_t reasonCount;
    char reasons[ZELK_READINESS_TEXT_BYTES];
} ZelkReadiness;

#if defined(__cplusplus)
static_assert(sizeof(ZelkReadiness) == 16 + ZELK_READINESS_TEXT_BYTES, "ZelkReadiness is 4112 bytes");
#else
_Static_assert(sizeof(ZelkReadiness) == 16 + ZELK_READINESS_TEXT_BYTES, "ZelkReadiness is 4112 bytes");
#endif

/* A block ready for zelkserver_readiness: zero, size and version set. */
static inline ZelkReadiness zelk_readiness_block(void)
{
    ZelkReadiness block;
    memset(&block, 0, sizeof block);
    block.size = (uint32_t)sizeof block;
    block.version = ZELK_READINESS_VERSION;
    return block;
}

int32_t zelkserver_readiness(ZelkReadiness *out);
int32_t zelkserver_plugin_health_of(uint32_t index, char *reason, uint32_t reasonBytes);

#ifdef __cplusplus
}
#endif

#endif
