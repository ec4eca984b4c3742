/* notice_poster.c - a test plugin that posts text notices the way the core
 * does (source CORE_ID, FLAG_MASK6, TYPE_TEXT), on request from a test.
 *
 * A test writes "notice_poster.request" in the server's working directory:
 * one line "COUNT TAG". The plugin posts COUNT notices "TAG 1" .. "TAG COUNT"
 * in that order, then a marker message of its own, and renames the file to
 * "notice_poster.done" once the marker has come back to it through Write.
 * Delivery goes strictly in queue order, so by then every plugin has been
 * handed every notice of the batch. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <zelkserver/plugin_api.h>

#include "fixture_entry.h"

#define NOTICE_POSTER_ID 0x00FE0000u
/* The marker: mask 1, a type of its own that no core notice has. */
#define MARKER_TYPE 0x00000777u
#define MARKER_WAIT_MS 10000

static FixtureThread watcher = FIXTURE_THREAD_INIT;
static pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
static unsigned markersSeen; /* under stateLock */

static void postNotice(const char *text)
{
    Message message = blankMessage(CORE_ID, FLAG_MASK6, TYPE_TEXT);
    message.payload = (void *)text;
    message.payloadSize = (uint32_t)strlen(text);
    fixturePost(message);
}

static unsigned markerCount(void)
{
    unsigned seen;
    pthread_mutex_lock(&stateLock);
    seen = markersSeen;
    pthread_mutex_unlock(&stateLock);
    return seen;
}

/* Posts the marker and waits until it is delivered back to us. */
static void awaitDelivery(void)
{
    const struct timespec pause = {0, 1000 * 1000};
    const unsigned before = markerCount();
    int waited;
    fixturePost(blankMessage(NOTICE_POSTER_ID, FLAG_MASK1, MARKER_TYPE));
    for (waited = 0; waited < MARKER_WAIT_MS && markerCount() == before; ++waited)
        nanosleep(&pause, NULL);
}

static void serveRequest(void)
{
    char tag[64];
    char text[128];
    int count = 0;
    int i;
    FILE *request = fopen("notice_poster.request", "r");
    if (request == NULL)
        return;
    if (fscanf(request, "%d %63s", &count, tag) != 2)
        count = 0;
    fclose(request);
    for (i = 1; i <= count; ++i) {
        snprintf(text, sizeof text, "%s %d", tag, i);
        postNotice(text);
    }
    awaitDelivery();
    rename("notice_poster.request", "notice_poster.done");
}

static void *watch(void *unused)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    (void)unused;
    while (!fixtureThreadStopWanted(&watcher)) {
        serveRequest();
        nanosleep(&pause, NULL);
    }
    return NULL;
}

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    fixtureLoad(context, info, NOTICE_POSTER_ID, 1, MARKER_TYPE); /* the match value of the marker */
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    if (request->type == MARKER_TYPE && request->sourceId == NOTICE_POSTER_ID) {
        pthread_mutex_lock(&stateLock);
        ++markersSeen;
        pthread_mutex_unlock(&stateLock);
    }
    response->retain = 0;
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    fixtureThreadStart(&watcher, watch);
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *request, CloseResponse *response)
{
    (void)request;
    (void)response;
    fixtureThreadStop(&watcher);
    return 0;
}
