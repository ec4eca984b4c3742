/* reload_poster.c - a test plugin that posts the core's reload notice the
 * way the core does on SIGHUP (source CORE_ID, FLAG_IOCTL_OTHERS, the text
 * ZELK_TEXT_RELOAD), on request from a test: it posts once each time the
 * file "reload_poster.request" appears in the server's working directory,
 * and renames it to "reload_poster.done" once posted. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <zelkserver/notices.h>
#include <zelkserver/plugin_api.h>

#define RELOAD_POSTER_ID 0x00FD0000u

static PostFunctionPtr post;
static pthread_t watcher;
static int watching;
static volatile int stopRequested;

static void *watch(void *unused)
{
    (void)unused;
    while (!stopRequested) {
        FILE *request = fopen("reload_poster.request", "r");
        if (request != NULL) {
            fclose(request);
            Message message = blankMessage(CORE_ID, FLAG_IOCTL_OTHERS, TYPE_TEXT);
            message.payload = (void *)ZELK_TEXT_RELOAD;
            message.payloadSize = (uint32_t)strlen(ZELK_TEXT_RELOAD);
            PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
            post(&message, &result);
            rename("reload_poster.request", "reload_poster.done");
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    post = context->post;
    info->id = RELOAD_POSTER_ID;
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
    stopRequested = 1;
    if (watching)
        pthread_join(watcher, NULL);
    return 0;
}
