/* traffic_plugin.c - a test plugin that keeps the bus busy and can hold up
 * delivery on request, for the status endpoint's tests.
 *
 * From Open to Close a thread of its own posts one sourced message (mask 1,
 * a type of its own, a 64-byte payload) every 5 ms, and the plugin takes
 * them back through Write: the bus delivers all the time.
 *
 * While the file "traffic_plugin.block" exists in the server's working
 * directory, the plugin's Write does not return (it looks again every 10 ms,
 * for at most a minute): the delivery thread is held inside one call. The
 * first Write that finds the file writes "traffic_plugin.blocked" beside it.
 *
 * It describes itself (zelkserver_plugin_description), as a shipped plugin
 * would. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_description.h>

#include "fixture_entry.h"

#define TRAFFIC_ID 0x00F10000u
#define TRAFFIC_TYPE 0x00000555u
#define POST_EVERY_NS (5 * 1000 * 1000)
#define BLOCK_AT_MOST_MS 60000

const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, "Traffic", "1.0",
    "Keeps the bus busy for the status tests", "MIT", NULL};

static FixtureThread poster = FIXTURE_THREAD_INIT;

static void *postSteadily(void *unused)
{
    const struct timespec pause = {0, POST_EVERY_NS};
    static const char payload[64] = "traffic";
    (void)unused;
    while (!fixtureThreadStopWanted(&poster)) {
        Message message = blankMessage(TRAFFIC_ID, FLAG_MASK1, TRAFFIC_TYPE);
        message.payload = (void *)payload;
        message.payloadSize = sizeof payload;
        fixturePost(message);
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static void holdWhileBlocked(void)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    int waited;
    if (access("traffic_plugin.block", F_OK) != 0)
        return;
    fclose(fopen("traffic_plugin.blocked", "w"));
    for (waited = 0; waited < BLOCK_AT_MOST_MS && access("traffic_plugin.block", F_OK) == 0; waited += 10)
        nanosleep(&pause, NULL);
}

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    fixtureLoad(context, info, TRAFFIC_ID, 1, TRAFFIC_TYPE); /* the match value of its own type */
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    fixtureThreadStart(&poster, postSteadily);
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    (void)request;
    holdWhileBlocked();
    response->retain = 0;
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *request, CloseResponse *response)
{
    (void)request;
    (void)response;
    fixtureThreadStop(&poster);
    return 0;
}
