/* busmonitor.c - an example plugin that prints every message it is given.
 *
 * Start here when writing a plugin. A plugin is a shared library in the
 * server's "plugins" directory exporting plain C functions; only Load is
 * required, and every block it exchanges is described in plugin_api.h.
 *
 * This one subscribes to everything and writes one line per delivery to
 * standard error. A start of the server with only this plugin shows, each on
 * one line (payloads over 400 bytes are cut short with "..."):
 *   busmonitor: IOCTL operation 2 size 288 "<?xml ?><Zelk Delta="0"><Modules>
 *     <Module Name="Core" ...><Plugin Filename="busmonitor.so" ... /></Module></Modules></Zelk>"
 *   busmonitor: IOCTL operation 2 size 73 "<?xml ?><Zelk Delta="0"><Memory
 *     ID="-2147483648" Throttling="1" /></Zelk>"
 *   busmonitor: Write source 0x80000000 request 0x00000000 flags 0x00000004
 *     type 0x01000010 size 81 "<?xml ?><Zelk><Memory ID="-2147483648" Throttling="0" Time="..." /></Zelk>"
 * The modules report and the setting document come by IOCTL (flags 0x100),
 * the memory state document by Write. The core's text notices (flags 0x40,
 * type 0x01000002, the text without a NUL) come only on events: a wall-clock
 * jump, or memory running short and, 60 s after the last short sample,
 * "available system memory ok, not throttling video".
 *
 * Standard error is the terminal only in the foreground run (in the daemon it
 * goes to /dev/null), so what an operator must see goes through the server's
 * own log with zelkserver_log (plugin_log.h): standard error or syslog, with
 * the plugin's file name in front, for example
 *   busmonitor.so: printing every message to standard error
 */
#include <ctype.h>
#include <stdio.h>

#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_description.h>
#include <zelkserver/plugin_log.h>

/* Our bus ID; it must differ from every other loaded plugin's. */
#define BUSMONITOR_ID 0x00070000u

/* Payloads longer than this are cut short in the printout. */
#define SHOWN_BYTES 400u

/* Whether the payload is text worth printing as it is. */
static int printable(const unsigned char *bytes, uint32_t size)
{
    uint32_t i;
    for (i = 0; i < size; ++i)
        if (!isprint(bytes[i]) && bytes[i] != '\t' && bytes[i] != '\n' && bytes[i] != '\r')
            return 0;
    return 1;
}

/* Ends a line with the payload size and, when it is text, the payload. */
static void showPayload(const void *payload, uint32_t size)
{
    fprintf(stderr, " size %u", (unsigned)size);
    /* The payload is the bus's shared copy: read it during the call only
     * (we answer retain 0), and use size to find its end: there is no NUL. */
    if (payload != NULL && size != 0 && printable(payload, size)) {
        uint32_t shown = size < SHOWN_BYTES ? size : SHOWN_BYTES;
        fprintf(stderr, " \"%.*s%s\"", (int)shown, (const char *)payload,
                shown < size ? "..." : "");
    }
    fputc('\n', stderr);
}

/* What the server shows about this plugin (plugin_description.h): in the
 * line that logs its loading, in zelkserver-inspect and to other plugins. */
const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, "Bus monitor", "1.0.0",
    "Prints every message it is given to standard error", "MIT",
    "file:///usr/share/doc/zelkserver/plugin-guide.md"};

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    unsigned k;
    (void)context; /* context->post would let us post; we only listen */
    info->id = BUSMONITOR_ID;
    /* All ones in every mask: every match value matches, whatever the type. */
    for (k = 0; k < MASK_COUNT; ++k)
        info->masks[k] = 0xFFFFFFFFu;
    info->acceptsWrite = 1;
    /* Resolved from the server executable; the ID names us in the line. */
    zelkserver_log(BUSMONITOR_ID, ZELK_LOG_INFO, "printing every message to standard error");
    return 0; /* 0 accepts the plugin */
}

/* Queued messages whose type matches our masks. */
ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    fprintf(stderr, "busmonitor: Write source 0x%08X request 0x%08X flags 0x%08X type 0x%08X",
            (unsigned)request->sourceId, (unsigned)request->requestId,
            (unsigned)request->flags, (unsigned)request->type);
    showPayload(request->payload, request->payloadSize);
    response->retain = 0; /* done with the payload when we return */
    return 0;
}

/* Messages sent to every plugin whatever its masks (the modules report and
 * the setting document arrive this way). Operation 1, which we did not ask
 * for, is skipped. The IOCTL block carries the payload only: no source,
 * request ID, flags or type. */
ZELK_EXPORT int32_t IOCTL(IoctlRequest *request, IoctlResponse *response)
{
    if (request->operation == IOCTL_DELIVER_OTHERS || request->operation == IOCTL_DELIVER_ALL) {
        fprintf(stderr, "busmonitor: IOCTL operation %u", (unsigned)request->operation);
        showPayload(request->payload, request->payloadSize);
    }
    response->retain = 0;
    return 0;
}
