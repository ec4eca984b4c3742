/* plugin_sources.h - bus source IDs with names, for a plugin that posts for
 * several cameras (or other streams) of its own.
 *
 * Each registered source has its own stream admission (the core counts
 * admissions per sourceId), its own statistics row and its name wherever
 * the server shows sources. The server executable exports the calls; the
 * inspection tool exports the same symbols, so a plugin using them also
 * loads there.
 *
 *   function   zelkserver_register_source(pluginId, name)
 *   pluginId   the ID the plugin gave in PluginInfo.id: the source's owner
 *   name       1 to ZELK_SOURCE_NAME_BYTES - 1 bytes, no control byte
 *   returns    the source's bus ID, to post with as sourceId; the same ID
 *              for the same owner and name for the rest of the run; 0 when
 *              the name is refused or no server runs
 *
 *   function   zelkserver_source_statistics(index, out)
 *              fills out (a ZelkPluginStatistics of plugin_statistics.h,
 *              size word set) for registered source index, 0 up in the
 *              order of registration: attributed 1, id the source's ID,
 *              fileName its owner's file name, name the source's name, and
 *              the counters of its posts (deliveries and refusals, as a
 *              plugin row counts its own); 0 when filled, -1 past the last
 *              source or for a bad block
 *
 * Source IDs come from ZELK_SOURCE_ID_FIRST up, skipping the IDs of loaded
 * plugins; a plugin must not choose an ID in that range for itself. Register
 * from Open on (a plugin loaded after the call could take the ID otherwise).
 * A post whose sourceId is neither a loaded plugin's nor a registered one is
 * still taken as it always was; it counts in the unattributed row, and the
 * server logs each such ID once.
 *
 * Callable from any thread from the start of Load to the end of Unload; the
 * calls take no lock of the bus. Compiles as C99 and as C++.
 */
#ifndef ZELK_PLUGIN_SOURCES_H
#define ZELK_PLUGIN_SOURCES_H

#include <stdint.h>

#include <zelkserver/plugin_statistics.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_SOURCE_NAME_BYTES 64
#define ZELK_SOURCE_ID_FIRST 0xFE000001u
#define ZELK_SOURCE_ID_LAST 0xFEFFFFFFu

uint32_t zelkserver_register_source(uint32_t pluginId, const char *name);
int32_t zelkserver_source_statistics(uint32_t index, ZelkPluginStatistics *out);

#ifdef __cplusplus
}
#endif

#endif
