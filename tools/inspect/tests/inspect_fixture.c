/* inspect_fixture.c - one small plugin, built under several names with one
 * fault each (chosen by FIXTURE_* definitions) for the inspection tool's tests. */
#include "pluginhost/plugin_api.h"
#include "pluginhost/plugin_log.h"
#include "pluginhost/plugin_statistics.h"

#include <string.h>
#include <unistd.h>

#ifndef FIXTURE_ID
#error "FIXTURE_ID: the plugin's bus ID"
#endif

#ifdef FIXTURE_UNRESOLVED
/* Defined nowhere: the dynamic loader refuses the library. */
extern void zelk_inspect_missing(void);
#endif

#if defined(FIXTURE_CRASH_IN_LOAD) || defined(FIXTURE_CRASH_IN_UNLOAD)
/* Never set: writing through it is a real segmentation fault, not a raise(). */
static int *volatile nowhere;

/* Not a sanitizer's report either, in sanitizer builds. */
__attribute__((no_sanitize("undefined"))) static void crash(void)
{
    *nowhere = 1;
}
#endif

#ifdef FIXTURE_POSTS_AND_LOGS
static PostFunctionPtr post;

static void postOne(void)
{
    Message message;
    PostResult result;
    memset(&message, 0, sizeof message);
    message.size = sizeof message;
    message.version = MESSAGE_VERSION;
    message.sourceId = FIXTURE_ID;
    message.flags = FLAG_MASK6;
    message.type = TYPE_TEXT;
    result.size = sizeof result;
    result.version = POST_RESULT_VERSION;
    post(&message, &result);
}
#endif

#ifndef FIXTURE_NO_LOAD
ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    (void)context;
    info->id = FIXTURE_ID;
    info->masks[2] = 0x00000010u;
    info->masks[8] = 0xFFFFFFFFu;
    info->acceptsWrite = 1;
#ifdef FIXTURE_UNRESOLVED
    zelk_inspect_missing();
#endif
#ifdef FIXTURE_CRASH_IN_LOAD
    crash();
#endif
#ifdef FIXTURE_HANG_IN_LOAD
    for (;;)
        pause();
#endif
#ifdef FIXTURE_LOAD_ERROR
    info->error = FIXTURE_LOAD_ERROR;
#endif
#ifdef FIXTURE_POSTS_AND_LOGS
    post = context->post;
    postOne();
    postOne();
    zelkserver_log(FIXTURE_ID, ZELK_LOG_WARNING, "fixture %s loaded", "good");
#endif
#ifdef FIXTURE_READS_STATISTICS
    {
        /* The tool's statistics calls: an empty server, the unattributed row only. */
        ZelkStatistics bus = zelk_statistics_block();
        ZelkPluginStatistics row = zelk_plugin_statistics_block();
        const int32_t busResult = zelkserver_statistics(&bus);
        const int32_t rowResult = zelkserver_plugin_statistics(0, &row);
        zelkserver_log(FIXTURE_ID, ZELK_LOG_INFO, "statistics %d rows %u delivered %llu, row 0 %d attributed %u, row 1 %d",
                       (int)busResult, bus.pluginCount, (unsigned long long)bus.delivered, (int)rowResult,
                       row.attributed, (int)zelkserver_plugin_statistics(1, &row));
    }
#endif
    return 0;
}
#endif

ZELK_EXPORT int32_t Unload(UnloadRequest *request, UnloadResponse *response)
{
    (void)request;
    (void)response;
#ifdef FIXTURE_CRASH_IN_UNLOAD
    crash();
#endif
#ifdef FIXTURE_POSTS_AND_LOGS
    postOne();
#endif
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    (void)request;
    response->retain = 0;
    return 0;
}
