/* blocking_writer.c - a plugin whose Write blocks while the test wants it to.
 * Files in the working directory steer it: once "block" exists, a thread of
 * the plugin posts one message to the plugin itself; its Write creates
 * "inside" and returns only once "release" exists. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

#include <zelkserver/plugin_api.h>

#include "fixture_entry.h"

#define BLOCKING_WRITER_ID 0x00B10000u
#define POLL_US 10000

static pthread_t poster;
static atomic_int closing;
static int posterStarted;

static void *postWhenAsked(void *unused)
{
    (void)unused;
    while (!atomic_load(&closing)) {
        if (access("block", F_OK) == 0) {
            fixturePost(blankMessage(BLOCKING_WRITER_ID, FLAG_MASK4, 1));
            break;
        }
        usleep(POLL_US);
    }
    return NULL;
}

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    fixtureLoad(context, info, BLOCKING_WRITER_ID, 4, 0xFFFFFFFFu); /* mask 4: only its own message uses it */
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    posterStarted = pthread_create(&poster, NULL, postWhenAsked, NULL) == 0;
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    FILE *inside = fopen("inside", "w");
    (void)request;
    if (inside != NULL)
        fclose(inside);
    while (access("release", F_OK) != 0)
        usleep(POLL_US);
    response->retain = 0;
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *request, CloseResponse *response)
{
    (void)request;
    (void)response;
    atomic_store(&closing, 1);
    if (posterStarted)
        pthread_join(poster, NULL);
    return 0;
}
