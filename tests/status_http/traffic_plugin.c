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

#define TRAFFIC_ID 0x00F10000u
#define TRAFFIC_TYPE 0x00000555u
#define POST_EVERY_NS (5 * 1000 * 1000)
#define BLOCK_AT_MOST_MS 60000

const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, "Traffic", "1.0",
    "Keeps the bus busy for the status tests", "MIT", NULL};

static PostFunctionPtr post;
static pthread_t poster;
static int posting;
static int stopRequested; /* under stateLock */
static pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;

static int stopWanted(void)
{
    int wanted;
    pthread_mutex_lock(&stateLock);
    wanted = stopRequested;
    pthread_mutex_unlock(&stateLock);
    return wanted;
}

static void *postSteadily(void *unused)
{
    const struct timespec pause = {0, POST_EVERY_NS};
    static const char payload[64] = "traffic";
    (void)unused;
    while (!stopWanted()) {
        Message message = blankMessage(TRAFFIC_ID, FLAG_MASK1, TRAFFIC_TYPE);
        PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
        message.payload = (void *)payload;
        message.payloadSize = sizeof payload;
        post(&message, &result);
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
    post = context->post;
    info->id = TRAFFIC_ID;
    info->masks[1] = TRAFFIC_TYPE; /* the delivery match value of its own type */
    info->acceptsWrite = 1;
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    posting = pthread_create(&poster, NULL, postSteadily, NULL) == 0;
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
    pthread_mutex_lock(&stateLock);
    stopRequested = 1;
    pthread_mutex_unlock(&stateLock);
    if (posting)
        pthread_join(poster, NULL);
    posting = 0;
    return 0;
}
