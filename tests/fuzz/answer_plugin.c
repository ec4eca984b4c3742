/* answer_plugin.c - a plugin whose every answer comes from the fuzz input:
 * the whole PluginInfo of Load (IDs, masks, flags, error word, even the size
 * and version words), every response block of Open, Close, Unload, Read, Write
 * and IOCTL, and every result. It reads each payload it is given from end to
 * end, and releases in Close what its retain answers kept. The answers come
 * from the program that loads it, through its exported "zelkFuzzAnswer".
 *
 * The fuzz program keeps the library loaded across inputs and tells it, with
 * "FuzzReleased", when the core has let go of it: from then until its next
 * Load, any call of an entry point is the core calling a plugin it released,
 * and ends the process. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelkserver/message.h>
#include <zelkserver/plugin_api.h>

#define EXPORT __attribute__((visibility("default")))
#define MAX_HELD 256

typedef void (*AnswerFunction)(void *out, size_t size);

static AnswerFunction answer;
static PostFunctionPtr postFunction;
static uint32_t ownId;
static pthread_mutex_t heldMutex = PTHREAD_MUTEX_INITIALIZER;
static void *held[MAX_HELD];
static int heldCount;
static atomic_int released;

EXPORT void FuzzReleased(void)
{
    atomic_store(&released, 1);
}

/* Every entry point but Load starts here. */
static void entered(void)
{
    if (atomic_load(&released)) {
        fputs("fuzz invariant broken: a plugin was called after the core released it\n", stderr);
        abort();
    }
}

static int32_t answerResult(void)
{
    int32_t result = 0;
    if (answer != NULL)
        answer(&result, sizeof result);
    return result;
}

static void answerBlock(void *block, size_t size)
{
    if (answer != NULL)
        answer(block, size);
}

static void readPayload(const void *payload, uint32_t size)
{
    const volatile uint8_t *bytes = (const volatile uint8_t *)payload;
    uint32_t index;
    uint8_t sum = 0;
    if (payload == NULL)
        return;
    for (index = 0; index < size; index += 97)
        sum ^= bytes[index];
    if (size != 0)
        sum ^= bytes[size - 1];
    (void)sum;
}

static void keep(void *payload, uint32_t retain)
{
    if (retain == 0 || payload == NULL)
        return;
    pthread_mutex_lock(&heldMutex);
    if (heldCount < MAX_HELD)
        held[heldCount++] = payload;
    pthread_mutex_unlock(&heldMutex);
    /* Beyond MAX_HELD the payload stays held: the check at stop sees it. */
}

EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    atomic_store(&released, 0);
    answer = (AnswerFunction)dlsym(RTLD_DEFAULT, "zelkFuzzAnswer");
    postFunction = context->post;
    pthread_mutex_lock(&heldMutex);
    heldCount = 0;
    pthread_mutex_unlock(&heldMutex);
    answerBlock(info, sizeof *info);
    ownId = info->id;
    return answerResult();
}

EXPORT int32_t Unload(UnloadRequest *request, UnloadResponse *response)
{
    entered();
    (void)request;
    answerBlock(response, sizeof *response);
    return answerResult();
}

EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    entered();
    (void)request;
    answerBlock(response, sizeof *response);
    return answerResult();
}

EXPORT int32_t Close(CloseRequest *request, CloseResponse *response)
{
    int index;
    entered();
    (void)request;
    pthread_mutex_lock(&heldMutex);
    for (index = 0; index < heldCount; ++index) {
        Message release = blankMessage(ownId, FLAG_RELEASE, 0);
        PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
        release.payload = held[index];
        postFunction(&release, &result);
    }
    heldCount = 0;
    pthread_mutex_unlock(&heldMutex);
    answerBlock(response, sizeof *response);
    return answerResult();
}

EXPORT int32_t Read(ReadRequest *request, ReadResponse *response)
{
    entered();
    readPayload(request->payload, request->payloadSize);
    answerBlock(response, sizeof *response);
    return answerResult();
}

EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    entered();
    readPayload(request->payload, request->payloadSize);
    answerBlock(response, sizeof *response);
    keep(request->payload, response->retain);
    return answerResult();
}

EXPORT int32_t IOCTL(IoctlRequest *request, IoctlResponse *response)
{
    uint32_t operation;
    entered();
    operation = request->operation;
    readPayload(request->payload, request->payloadSize);
    answerBlock(response, sizeof *response);
    if (operation != IOCTL_START)
        keep(request->payload, response->retain);
    return answerResult();
}
