/* videosource.c - an example plugin that streams synthetic video frames.
 *
 * It shows the stream rules a source follows:
 *   - frames are stream messages (FLAG_MASK0, type 0x01000100): the core lets
 *     them through only while this source's stream admission is open;
 *   - the first frame opens the admission (typeData[18] = 1); one admission
 *     carries STREAM_MESSAGES_PER_ADMISSION (767) frames, so every 767th frame
 *     re-opens it before the core would refuse one (POST_ADMISSION_LIMIT);
 *   - any refusal (POST_NOT_ADMITTED, POST_ADMISSION_LIMIT, POST_THROTTLED
 *     while memory is short, POST_NO_MEMORY) closed the admission: the frame
 *     is lost and the next one opens again;
 *   - the stream is closed at stop by no longer posting: there is no closing
 *     message, and Close comes after delivery has ended.
 * It also asks the recorder for its status every 10 s (a request: sourceId 0,
 * an ID of our own) and completes each request, answered or not.
 *
 * Frames are 160x120 grey bytes at 10 frames per second, posted from a thread
 * started in Open and stopped in Close.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "example_log.h"
#include "example_video.h"
#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_description.h>

#define FRAME_WIDTH 160u
#define FRAME_HEIGHT 120u
#define FRAMES_PER_SECOND 10u
#define STATUS_PERIOD_FRAMES (10u * FRAMES_PER_SECOND)
/* Request IDs: our ID's upper half and a counter. An ID is never used twice:
 * a completed request ID refuses every later reply for the rest of the run. */
#define LAST_REQUEST_NUMBER 0xFFFFu

static PostFunctionPtr post;

static struct {
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    pthread_t thread;
    int running;     /* the frame thread exists */
    int stopping;    /* Close asked it to end */
    uint32_t pendingRequest; /* request awaiting its reply, or 0 */
} source = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static uint64_t nowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

/* Waits until the monotonic time reaches deadlineMs or Close asks us to stop;
 * true when stopping. */
static int waitUntil(uint64_t deadlineMs)
{
    struct timespec until;
    int stopping;
    until.tv_sec = (time_t)(deadlineMs / 1000u);
    until.tv_nsec = (long)(deadlineMs % 1000u) * 1000000L;
    pthread_mutex_lock(&source.mutex);
    while (!source.stopping &&
           pthread_cond_timedwait(&source.wake, &source.mutex, &until) != ETIMEDOUT) {
    }
    stopping = source.stopping;
    pthread_mutex_unlock(&source.mutex);
    return stopping;
}

/* A moving diagonal gradient. */
static void paintFrame(uint8_t *pixels, uint32_t frameNumber)
{
    uint32_t x, y;
    for (y = 0; y < FRAME_HEIGHT; ++y)
        for (x = 0; x < FRAME_WIDTH; ++x)
            pixels[y * FRAME_WIDTH + x] = (uint8_t)(x + y + frameNumber * 4u);
}

/* Posts one frame; returns the post status. */
static int32_t postFrame(uint8_t *pixels, uint32_t frameNumber, uint32_t milliseconds, int opening)
{
    Message frame = blankMessage(VIDEO_SOURCE_ID, FLAG_MASK0, VIDEO_FRAME_TYPE);
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    VideoFrameInfo info;
    info.frameNumber = frameNumber;
    info.width = FRAME_WIDTH;
    info.height = FRAME_HEIGHT;
    info.fourcc = VIDEO_FOURCC_GREY;
    info.milliseconds = milliseconds;
    putFrameInfo(frame.typeData, &info);
    frame.typeData[MESSAGE_STREAM_OPEN_INDEX] = opening ? 1 : 0;
    frame.payload = pixels;
    frame.payloadSize = FRAME_WIDTH * FRAME_HEIGHT;
    post(&frame, &result); /* the core copies the pixels: we reuse the buffer */
    return result.status;
}

/* Ends a request: nothing else ever removes it, and a reply that arrives
 * after this is refused (POST_NO_REQUEST) instead of waiting. */
static void completeRequest(uint32_t requestId)
{
    Message completion = blankMessage(0, FLAG_COMPLETE, 0);
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    completion.requestId = requestId;
    post(&completion, &result);
}

/* Completes the previous request if no reply came, then asks again. The post
 * returns at once (status 0 even when no plugin takes the request); a reply
 * arrives later through our Write. */
static void askRecorderStatus(uint32_t number)
{
    Message request = blankMessage(0, FLAG_MASK3, RECORDER_STATUS_REQUEST_TYPE);
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    uint32_t unanswered;
    pthread_mutex_lock(&source.mutex);
    unanswered = source.pendingRequest;
    source.pendingRequest = (VIDEO_SOURCE_ID & 0xFFFF0000u) | number;
    request.requestId = source.pendingRequest;
    pthread_mutex_unlock(&source.mutex);
    if (unanswered != 0)
        completeRequest(unanswered);
    post(&request, &result);
}

static void *streamFrames(void *unused)
{
    uint8_t *pixels = malloc(FRAME_WIDTH * FRAME_HEIGHT);
    const uint64_t start = nowMs();
    uint32_t frameNumber = 0, sinceOpening = 0, requestNumber = 0, lost = 0;
    int mustOpen = 1;
    (void)unused;
    if (pixels == NULL)
        return NULL;
    while (!waitUntil(start + (uint64_t)frameNumber * 1000u / FRAMES_PER_SECOND)) {
        int32_t status;
        if (!mustOpen && sinceOpening == STREAM_MESSAGES_PER_ADMISSION)
            mustOpen = 1; /* the admission is spent: re-open with this frame */
        paintFrame(pixels, frameNumber);
        status = postFrame(pixels, frameNumber, (uint32_t)(nowMs() - start), mustOpen);
        if (status == POST_OK) {
            sinceOpening = mustOpen ? 1 : sinceOpening + 1;
            mustOpen = 0;
        } else if (status == POST_STOPPING) {
            /* The server is stopping: nothing is taken any more, which is no
             * fault; the thread ends at Close. */
            if (lost++ == 0)
                exampleLog(VIDEO_SOURCE_ID, ZELK_LOG_INFO, "server stopping at frame %u, frames no longer taken",
                           (unsigned)frameNumber);
        } else {
            if (lost++ == 0 || status != POST_THROTTLED)
                exampleLog(VIDEO_SOURCE_ID, ZELK_LOG_WARNING, "frame %u refused, status %d",
                           (unsigned)frameNumber, (int)status);
            mustOpen = 1; /* every refusal closed the admission */
        }
        if (frameNumber % STATUS_PERIOD_FRAMES == STATUS_PERIOD_FRAMES / 2 &&
            requestNumber < LAST_REQUEST_NUMBER)
            askRecorderStatus(++requestNumber);
        ++frameNumber;
    }
    free(pixels);
    return NULL;
}

const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, "Video source", "1.0.0",
    "Streams synthetic 160x120 grey video frames at 10 frames a second", "MIT",
    "file:///usr/share/doc/zelkserver/plugin-guide.md"};

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    pthread_condattr_t monotonic;
    post = context->post;
    /* Frame times are on the monotonic clock: so are the waits. */
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&source.wake, &monotonic);
    pthread_condattr_destroy(&monotonic);
    info->id = VIDEO_SOURCE_ID;
    /* Status replies come back as ordinary deliveries. */
    info->masks[3] = deliveryMatchValue(RECORDER_STATUS_TYPE);
    info->acceptsWrite = 1;
    return 0;
}

/* Frames start only once every plugin is open; never wait for a reply here:
 * delivery starts after the last Open returns. */
ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    source.stopping = 0;
    source.running = pthread_create(&source.thread, NULL, streamFrames, NULL) == 0;
    return source.running ? 0 : 1;
}

/* A status reply: shown, then the request is completed. */
ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    int ours;
    response->retain = 0;
    if (request->type != RECORDER_STATUS_TYPE || request->requestId == 0)
        return 0;
    pthread_mutex_lock(&source.mutex);
    ours = request->requestId == source.pendingRequest;
    if (ours)
        source.pendingRequest = 0;
    pthread_mutex_unlock(&source.mutex);
    if (!ours)
        return 0;
    exampleLog(VIDEO_SOURCE_ID, ZELK_LOG_INFO, "recorder status: %.*s", (int)request->payloadSize,
               request->payload != NULL ? (const char *)request->payload : "");
    completeRequest(request->requestId); /* never blocks: safe inside Write */
    return 0;
}

/* Delivery has ended: stop posting frames. That is all closing a stream takes. */
ZELK_EXPORT int32_t Close(CloseRequest *request, CloseResponse *response)
{
    (void)request;
    (void)response;
    if (!source.running)
        return 0;
    pthread_mutex_lock(&source.mutex);
    source.stopping = 1;
    pthread_cond_signal(&source.wake);
    pthread_mutex_unlock(&source.mutex);
    pthread_join(source.thread, NULL);
    source.running = 0;
    return 0;
}

ZELK_EXPORT int32_t Unload(UnloadRequest *request, UnloadResponse *response)
{
    (void)request;
    (void)response;
    pthread_cond_destroy(&source.wake);
    return 0;
}
