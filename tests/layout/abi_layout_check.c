/* abi_layout_check.c - compiles the plugin headers; their static checks pin
 * the layout of every block for the width of this compile. */
#include <zelkserver/media.h>
#include <zelkserver/notices.h>
#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_health.h>

#if defined(EXPECT_32BIT) && UINTPTR_MAX != 0xFFFFFFFFu
#error "this check must be compiled for a 32-bit process"
#endif

/* A plugin written in this language can define an entry point. */
ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info);
int32_t Load(LoadContext *context, PluginInfo *info)
{
    (void)context;
    info->size = (uint32_t)sizeof(PluginInfo);
    return 0;
}

/* The notice helpers compile in this language too. */
int knowsClockJump(const char *text, size_t length);
int knowsClockJump(const char *text, size_t length)
{
    int seconds = 0;
    return zelk_notice_clock_jump(text, length, &seconds) &&
           zelk_document_kind(text, length) == ZELK_DOCUMENT_OTHER;
}

/* The media helpers compile in this language too. */
int readsFrame(const void *payload, size_t size);
int readsFrame(const void *payload, size_t size)
{
    ZelkFrameHeader header;
    const uint8_t *data = NULL;
    size_t dataSize = 0;
    return zelk_read_frame(payload, size, &header, &data, &dataSize) == 0 &&
           zelk_event_is((const char *)data, dataSize, ZELK_EVENT_STREAM_LOST);
}
