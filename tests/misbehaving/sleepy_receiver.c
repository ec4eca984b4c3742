/* sleepy_receiver.c - a plugin that takes every stream message but sleeps in
 * each Write while it is asleep, so that a flood piles up on the bus. It
 * keeps no record of its calls (a flood has millions), only a count. */
#include <stdatomic.h>
#include <time.h>

#include <zelkserver/plugin_api.h>

static atomic_int asleep = 1;
static atomic_ulong delivered;

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    (void)context;
    info->id = 0x00C50000u;
    info->masks[0] = 0xFFFFFFFFu;
    info->acceptsWrite = 1;
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    const struct timespec nap = {0, 1000000}; /* 1 ms */
    (void)request;
    response->retain = 0;
    if (atomic_load(&asleep))
        nanosleep(&nap, NULL);
    atomic_fetch_add(&delivered, 1);
    return 0;
}

/* For the test: wakes the receiver (it catches up at full speed). */
ZELK_EXPORT void sleepy_receiver_wake(void)
{
    atomic_store(&asleep, 0);
}

ZELK_EXPORT unsigned long sleepy_receiver_delivered(void)
{
    return atomic_load(&delivered);
}
