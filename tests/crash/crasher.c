/* crasher.c - a plugin that crashes where ZELK_TEST_CRASH says:
 *   load, open          a null pointer written in Load or Open (main thread)
 *   write, overflow,    in Write of a message it posts to itself in Open: a
 *   abort               null pointer, endless recursion, abort()
 *   ioctl               a null pointer in the IOCTL delivering the modules report
 *   read                a null pointer in the start-up Read (a call thread)
 *   thread              a null pointer on a thread it starts in Open
 *   server              a bad message pointer posted in Open: the server's
 *                       own code faults
 * Anything else (or nothing): it runs quietly. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <zelkserver/plugin_api.h>

#define CRASHER_ID 0x00C50000u
#define SELF_TYPE 0x00000001u

static PostFunctionPtr post;
static const char *mode = "";

static int is(const char *wanted)
{
    return strcmp(mode, wanted) == 0;
}

static void crash(void)
{
    *(volatile int *)0 = 1;
}

/* Deeper with each call, until the stack runs out. */
static int depth = 1;
static int recurse(volatile char *previous)
{
    volatile char frame[256];
    frame[0] = previous != NULL ? previous[0] : 1;
    if (depth++ == 0)
        return frame[0];
    return recurse(frame) + frame[1];
}

static void *crashingThread(void *unused)
{
    (void)unused;
    crash();
    return NULL;
}

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    const char *wanted = getenv("ZELK_TEST_CRASH");
    mode = wanted != NULL ? wanted : "";
    post = context->post;
    info->id = CRASHER_ID;
    info->masks[0] = deliveryMatchValue(SELF_TYPE);
    info->acceptsWrite = 1;
    info->acceptsRead = is("read") ? 1 : 0;
    if (is("load"))
        crash();
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    if (is("open"))
        crash();
    if (is("thread")) {
        pthread_t thread;
        pthread_create(&thread, NULL, crashingThread, NULL);
    }
    if (is("server")) {
        PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
        post((const Message *)(uintptr_t)16, &result);
    }
    if (is("write") || is("overflow") || is("abort")) {
        Message message = blankMessage(CRASHER_ID, FLAG_MASK0, SELF_TYPE);
        PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
        post(&message, &result);
    }
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    (void)request;
    (void)response;
    if (is("write"))
        crash();
    if (is("overflow"))
        return recurse(NULL);
    if (is("abort"))
        abort();
    return 0;
}

ZELK_EXPORT int32_t IOCTL(IoctlRequest *request, IoctlResponse *response)
{
    (void)response;
    if (is("ioctl") && request->operation == IOCTL_DELIVER_OTHERS)
        crash();
    return 0;
}

ZELK_EXPORT int32_t Read(ReadRequest *request, ReadResponse *response)
{
    (void)request;
    (void)response;
    if (is("read"))
        crash();
    return 0;
}
