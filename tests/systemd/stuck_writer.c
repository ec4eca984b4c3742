/* stuck_writer.c - a plugin whose Write does not return for a minute: at Open
 * it posts one message that only it receives, so the delivery thread goes
 * into its Write and stays there, as on a bus that is stuck in a plugin. */
#include <time.h>

#include "pluginhost/plugin_api.h"
#include "pluginhost/plugin_log.h"

#define STUCK_WRITER_ID 0x00570000u
#define STUCK_SECONDS 60

static PostFunctionPtr post;

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    post = context->post;
    info->id = STUCK_WRITER_ID;
    info->masks[4] = 0xFFFFFFFFu; /* mask 4: only its own message uses it */
    info->acceptsWrite = 1;
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    Message message = blankMessage(STUCK_WRITER_ID, FLAG_MASK4, 0x00000001u);
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    (void)request;
    (void)response;
    post(&message, &result);
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    struct timespec left = {STUCK_SECONDS, 0};
    (void)request;
    response->retain = 0;
    zelkserver_log(STUCK_WRITER_ID, ZELK_LOG_WARNING, "Write blocks for %d s", STUCK_SECONDS);
    while (nanosleep(&left, &left) != 0)
        ;
    return 0;
}
