/* notice_poster.c - a test plugin that posts text notices the way the core
 * does (source CORE_ID, FLAG_MASK6, TYPE_TEXT), on request from a test.
 *
 * A test writes "notice_poster.request" in the server's working directory:
 * one line "COUNT TAG". The plugin posts COUNT notices "TAG 1" .. "TAG COUNT"
 * in that order, then renames the file to "notice_poster.done". */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "plugin_api.h"

#define NOTICE_POSTER_ID 0x00FE0000u

static PostFunctionPtr post;
static pthread_t watcher;
static int watching;
static volatile int stopRequested;
static pthread_mutex_t stopLock = PTHREAD_MUTEX_INITIALIZER;

static int stopWanted(void)
{
    int wanted;
    pthread_mutex_lock(&stopLock);
    wanted = stopRequested;
    pthread_mutex_unlock(&stopLock);
    return wanted;
}

static void postNotice(const char *text)
{
    Message message = blankMessage(CORE_ID, FLAG_MASK6, TYPE_TEXT);
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    message.payload = (void *)text;
    message.payloadSize = (uint32_t)strlen(text);
    post(&message, &result);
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
    rename("notice_poster.request", "notice_poster.done");
}

static void *watch(void *unused)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    (void)unused;
    while (!stopWanted()) {
        serveRequest();
        nanosleep(&pause, NULL);
    }
    return NULL;
}

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    post = context->post;
    info->id = NOTICE_POSTER_ID;
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    watching = pthread_create(&watcher, NULL, watch, NULL) == 0;
    return 0;
}

ZELK_EXPORT int32_t Close(CloseRequest *request, CloseResponse *response)
{
    (void)request;
    (void)response;
    pthread_mutex_lock(&stopLock);
    stopRequested = 1;
    pthread_mutex_unlock(&stopLock);
    if (watching)
        pthread_join(watcher, NULL);
    watching = 0;
    return 0;
}
