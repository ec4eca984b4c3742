/* recorder.c - an example plugin that records the video stream to segment
 * files and answers status requests.
 *
 * It shows how a plugin keeps payloads beyond its Write call:
 *   - Write answers retain = 1 for each frame it queues: the core then keeps
 *     the bus copy alive after Write returns;
 *   - its own writer thread writes the frame and posts a release (flags
 *     exactly FLAG_RELEASE, payload = the address Write received, sourceId =
 *     our ID, payloadSize 0: the core looks only at payload and sourceId);
 *   - when the writer falls behind (more than MAX_KEPT_FRAMES waiting), a
 *     frame is dropped instead (retain = 0), so a slow disk cannot make the
 *     process hold unbounded memory.
 * It also takes the status request (type 0x02000400 on FLAG_MASK3) on a Read
 * call thread and answers with one text reply carrying the request's ID; the
 * requester completes the request.
 *
 * Segments go to "recordings/" in the server's working directory (its
 * executable's directory; in the package a link to
 * /var/lib/zelkserver/recordings): FRAMES_PER_SEGMENT frames each, the last
 * KEPT_SEGMENTS kept. A segment file is a sequence of records, each a
 * RecordedFrameHeader followed by the frame's pixels.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "example_log.h"
#include "example_video.h"
#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_description.h>

#define RECORDINGS_DIRECTORY "recordings"
#define FRAMES_PER_SEGMENT 50u
#define KEPT_SEGMENTS 5u
#define MAX_KEPT_FRAMES 64u
#define SEGMENT_NAME_SIZE 96u

typedef struct RecordedFrameHeader {
    uint32_t frameNumber;
    uint32_t milliseconds;
    uint16_t width;
    uint16_t height;
    uint32_t size; /* pixel bytes that follow */
} RecordedFrameHeader;

typedef struct KeptFrame {
    const void *payload; /* the bus copy we hold until we release it */
    uint32_t size;
    VideoFrameInfo info;
} KeptFrame;

static PostFunctionPtr post;

static struct {
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    pthread_t thread;
    int running;
    int stopping;
    KeptFrame kept[MAX_KEPT_FRAMES]; /* ring of frames waiting to be written */
    uint32_t head, count;
    /* status, under the mutex */
    uint32_t framesWritten, framesDropped, segmentsStarted;
    uint64_t bytesWritten;
    char segmentName[SEGMENT_NAME_SIZE];
} recorder = {.mutex = PTHREAD_MUTEX_INITIALIZER, .wake = PTHREAD_COND_INITIALIZER};

/* Writer-thread state: the open segment and the names of the kept ones. */
static FILE *segment;
static uint32_t framesInSegment;
static char keptNames[KEPT_SEGMENTS][SEGMENT_NAME_SIZE];

/* Lets go of a payload we answered retain = 1 for. */
static void releasePayload(const void *payload)
{
    Message release = blankMessage(RECORDER_ID, FLAG_RELEASE, 0);
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    release.payload = (void *)payload;
    post(&release, &result);
}

/* Closes the open segment and starts the next one, removing the oldest kept. */
static void startSegment(void)
{
    char name[SEGMENT_NAME_SIZE];
    char stamp[32];
    uint32_t number, slot;
    time_t now = time(NULL);
    struct tm local;
    if (segment != NULL) {
        fclose(segment);
        exampleLog(RECORDER_ID, ZELK_LOG_INFO, "segment %s closed, %u frames", recorder.segmentName,
                   (unsigned)framesInSegment);
    }
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    pthread_mutex_lock(&recorder.mutex);
    number = recorder.segmentsStarted++;
    pthread_mutex_unlock(&recorder.mutex);
    snprintf(name, sizeof name, RECORDINGS_DIRECTORY "/segment-%s-%04u.raw", stamp, (unsigned)number);
    slot = number % KEPT_SEGMENTS;
    if (keptNames[slot][0] != '\0')
        unlink(keptNames[slot]);
    memcpy(keptNames[slot], name, sizeof name);
    segment = fopen(name, "wb");
    if (segment == NULL)
        exampleLog(RECORDER_ID, ZELK_LOG_ERROR, "cannot create %s: %s", name, strerror(errno));
    else
        exampleLog(RECORDER_ID, ZELK_LOG_INFO, "recording to %s", name);
    pthread_mutex_lock(&recorder.mutex);
    memcpy(recorder.segmentName, name, sizeof name);
    pthread_mutex_unlock(&recorder.mutex);
    framesInSegment = 0;
}

static void writeFrame(const KeptFrame *frame)
{
    RecordedFrameHeader header;
    int written;
    if (segment == NULL || framesInSegment == FRAMES_PER_SEGMENT)
        startSegment();
    header.frameNumber = frame->info.frameNumber;
    header.milliseconds = frame->info.milliseconds;
    header.width = frame->info.width;
    header.height = frame->info.height;
    header.size = frame->size;
    written = segment != NULL && fwrite(&header, sizeof header, 1, segment) == 1 &&
              fwrite(frame->payload, frame->size, 1, segment) == 1;
    ++framesInSegment;
    pthread_mutex_lock(&recorder.mutex);
    if (written) {
        ++recorder.framesWritten;
        recorder.bytesWritten += sizeof header + frame->size;
    } else {
        ++recorder.framesDropped;
    }
    pthread_mutex_unlock(&recorder.mutex);
}

/* The writer thread: writes kept frames in order, releasing each after. At
 * stop it writes what is still kept, then ends. */
static void *writeSegments(void *unused)
{
    (void)unused;
    for (;;) {
        KeptFrame frame;
        pthread_mutex_lock(&recorder.mutex);
        while (recorder.count == 0 && !recorder.stopping)
            pthread_cond_wait(&recorder.wake, &recorder.mutex);
        if (recorder.count == 0) {
            pthread_mutex_unlock(&recorder.mutex);
            break;
        }
        frame = recorder.kept[recorder.head];
        recorder.head = (recorder.head + 1u) % MAX_KEPT_FRAMES;
        --recorder.count;
        pthread_mutex_unlock(&recorder.mutex);
        writeFrame(&frame);
        releasePayload(frame.payload);
    }
    if (segment != NULL) {
        fclose(segment);
        segment = NULL;
    }
    return NULL;
}

const ZelkPluginDescription zelkserver_plugin_description = {
    sizeof(ZelkPluginDescription), ZELK_PLUGIN_DESCRIPTION_VERSION, "Recorder", "1.0.0",
    "Records the video stream to segment files and answers status requests", "MIT",
    "file:///usr/share/doc/zelkserver/plugin-guide.md"};

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    post = context->post;
    info->id = RECORDER_ID;
    info->masks[0] = deliveryMatchValue(VIDEO_FRAME_TYPE);             /* frames */
    info->masks[3] = requestMatchValue(RECORDER_STATUS_REQUEST_TYPE); /* requests */
    info->acceptsWrite = 1;
    info->acceptsRead = 1;
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    if (mkdir(RECORDINGS_DIRECTORY, 0755) != 0 && errno != EEXIST) {
        exampleLog(RECORDER_ID, ZELK_LOG_ERROR, "cannot create " RECORDINGS_DIRECTORY ": %s",
                   strerror(errno));
        return 1; /* reported as our OpenCode; we stay loaded and drop frames */
    }
    recorder.stopping = 0;
    recorder.running = pthread_create(&recorder.thread, NULL, writeSegments, NULL) == 0;
    return recorder.running ? 0 : 1;
}

/* A frame: kept for the writer thread (retain = 1), or dropped when the
 * writer is too far behind or not running. Dropping any single frame is
 * only right because these frames are raw pictures, each whole by itself:
 * compressed video drops up to the next key frame (segment_recorder.so). */
ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    response->retain = 0;
    if (request->type != VIDEO_FRAME_TYPE || request->payload == NULL)
        return 0;
    pthread_mutex_lock(&recorder.mutex);
    if (recorder.running && recorder.count < MAX_KEPT_FRAMES) {
        KeptFrame *slot = &recorder.kept[(recorder.head + recorder.count) % MAX_KEPT_FRAMES];
        slot->payload = request->payload;
        slot->size = request->payloadSize;
        slot->info = frameInfoOf(request->typeData);
        ++recorder.count;
        response->retain = 1;
        pthread_cond_signal(&recorder.wake);
    } else {
        ++recorder.framesDropped;
    }
    pthread_mutex_unlock(&recorder.mutex);
    return 0;
}

/* A status request, on a call thread. Request ID 0 is the start-up Read that
 * every plugin with acceptsRead gets; it asks nothing. The reply is a sourced
 * message with the request's ID: it may wait inside post while an earlier
 * reply to the same request is still being delivered (fine here, on a call
 * thread), and is refused with POST_NO_REQUEST once the request is completed. */
ZELK_EXPORT int32_t Read(ReadRequest *request, ReadResponse *response)
{
    char text[256];
    int length;
    Message reply;
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    (void)response;
    if (request->requestId == 0)
        return 0;
    pthread_mutex_lock(&recorder.mutex);
    length = snprintf(text, sizeof text,
                      "frames %u dropped %u bytes %llu segments %u current %s",
                      (unsigned)recorder.framesWritten, (unsigned)recorder.framesDropped,
                      (unsigned long long)recorder.bytesWritten,
                      (unsigned)recorder.segmentsStarted,
                      recorder.segmentName[0] != '\0' ? recorder.segmentName : "none");
    pthread_mutex_unlock(&recorder.mutex);
    if (length < 0)
        return 0;
    if ((size_t)length >= sizeof text)
        length = (int)sizeof text - 1;
    reply = blankMessage(RECORDER_ID, FLAG_MASK3, RECORDER_STATUS_TYPE);
    reply.requestId = request->requestId;
    reply.payload = text; /* copied by the core during the post */
    reply.payloadSize = (uint32_t)length;
    post(&reply, &result);
    return 0;
}

/* Delivery has ended: no new frames come. The writer writes and releases
 * what it still keeps, then ends. */
ZELK_EXPORT int32_t Close(CloseRequest *request, CloseResponse *response)
{
    (void)request;
    (void)response;
    if (!recorder.running)
        return 0;
    pthread_mutex_lock(&recorder.mutex);
    recorder.stopping = 1;
    pthread_cond_signal(&recorder.wake);
    pthread_mutex_unlock(&recorder.mutex);
    pthread_join(recorder.thread, NULL);
    pthread_mutex_lock(&recorder.mutex);
    recorder.running = 0;
    pthread_mutex_unlock(&recorder.mutex);
    exampleLog(RECORDER_ID, ZELK_LOG_INFO, "stopped after %u frames", (unsigned)recorder.framesWritten);
    return 0;
}
