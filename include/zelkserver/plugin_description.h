/* plugin_description.h - what a plugin says about itself (optional).
 *
 * A plugin may define one exported data symbol, zelkserver_plugin_description,
 * a ZelkPluginDescription. The server reads it once, right after the plugin's
 * Load has succeeded, and shows it: in the line that logs the loading, to
 * other plugins through zelkserver_plugin_statistics, and in the inspection
 * tool's report. A plugin without it loads and runs as before; the exports
 * and the modules report do not change.
 *
 *   off32 off64 field     meaning
 *   0     0     size      sizeof(ZelkPluginDescription): 28 / 48
 *   4     4     version   ZELK_PLUGIN_DESCRIPTION_VERSION (1)
 *   8     8     name      a short name ("Recorder")
 *   12    16    versionText its own version text ("1.2.0")
 *   16    24    summary   one line: what it does
 *   20    32    licence   its licence, as an SPDX identifier ("GPL-2.0-or-later")
 *   24    40    url       where to read more
 *
 * Every text is a NUL-ended string in the plugin's own constant data, or null
 * for none. The server copies what it shows, cut at 255 bytes (name and
 * licence at 63, version at 31), and drops characters below 0x20; a block
 * whose size word is smaller than the fields it needs, or whose version word
 * is 0, is shown as no description. Newer versions only add fields at the
 * end.
 *
 *   Example:
 *     const ZelkPluginDescription zelkserver_plugin_description = {
 *         sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION,
 *         "Recorder", "1.2.0", "Writes the camera streams to disk",
 *         "GPL-2.0-or-later", "https://example.org/recorder"};
 *
 * The header declares the symbol (C linkage, default visibility), so the
 * same definition works in C and C++ and with -fvisibility=hidden; a plugin
 * linked with a version script lists the name in it. Compiles as C99 and as
 * C++.
 */
#ifndef ZELK_PLUGIN_DESCRIPTION_H
#define ZELK_PLUGIN_DESCRIPTION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_PLUGIN_DESCRIPTION_VERSION 1u
#define ZELK_PLUGIN_DESCRIPTION_SYMBOL "zelkserver_plugin_description"

#if defined(__GNUC__)
#define ZELK_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define ZELK_PLUGIN_EXPORT
#endif

typedef struct ZelkPluginDescription {
    uint32_t size;
    uint32_t version;
    const char *name;
    const char *versionText;
    const char *summary;
    const char *licence;
    const char *url;
} ZelkPluginDescription;

/* Defined by the plugin, if at all. */
extern ZELK_PLUGIN_EXPORT const ZelkPluginDescription zelkserver_plugin_description;

#ifdef __cplusplus
}
#endif

#endif
