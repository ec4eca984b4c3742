/* media.h - how compressed video travels on the bus between media plugins.
 *
 * The core carries bytes; these are the conventions every camera source and
 * every recorder agree on, so that none has to invent them. Three messages:
 *
 *   message      flags       type                   payload
 *   frame        FLAG_MASK0  ZELK_TYPE_MEDIA_FRAME  ZelkFrameHeader + codec data (or its address)
 *   parameters   FLAG_MASK1  ZELK_TYPE_MEDIA_PARAMS ZelkStreamParameters + extradata
 *   event        FLAG_MASK6  ZELK_TYPE_MEDIA_EVENT  one line of text, no NUL
 *
 * A frame is a stream message: it goes through the admission of its
 * sourceId (message.h), one per camera (register each camera's name with
 * zelkserver_register_source, plugin_sources.h), so the source sets typeData[18] (streamOpen) to 1 on
 * the first frame and on every 767th, and again after any refusal. Nothing
 * else of typeData is used: the frame's own header is in the payload, for
 * two reasons. A receiver that keeps the payload (retain = 1) keeps only the
 * payload pointer after Write returns; typeData is gone with the call. And a
 * header in one block with the data needs no layout around the admission
 * byte in the middle of typeData.
 *
 * Parameters are not stream messages (no FLAG_MASK0): they are never
 * refused by admission or throttling, and a receiver may count on them. The
 * source posts them before the first frame, on every change (generation + 1)
 * and again right before every key frame. A receiver that starts mid-stream
 * (after a reconnect, at a cut, or whose Open came late) has to wait for a
 * key frame anyway, and the parameters come just ahead of it, in queue
 * order from the same poster; so the core keeps no media state at all.
 *
 * ZelkFrameHeader (88 bytes in both builds; version 1 was the first 80),
 * then dataSize bytes of codec data (H.264/H.265: Annex B start codes, as
 * the network sends them) - or, with ZELK_FRAME_DATA_AT_ADDRESS, the header
 * alone and the data where dataAddress says:
 *
 *   off  field                 set by  meaning
 *   0    size                  source  sizeof(ZelkFrameHeader): where the data
 *                                      starts. A reader takes the data at
 *                                      `size`, so later versions may grow
 *                                      (80 in a version 1 header)
 *   4    version               source  ZELK_FRAME_HEADER_VERSION (2; 1 is
 *                                      read as before)
 *   8    streamId              source  the stream's bus source ID (the
 *                                      camera), the sourceId of the post
 *   12   flags                 source  ZELK_FRAME_* below
 *   16   pts                   source  presentation time, in the time base;
 *                                      ZELK_NO_TIME when unknown
 *   24   dts                   source  decoding time, in the time base;
 *                                      never ZELK_NO_TIME and never
 *                                      decreasing within one run of a stream
 *   32   duration              source  in the time base; 0 when unknown
 *   40   timeBaseNum           source  the time base, seconds per unit as a
 *   44   timeBaseDen           source  fraction (1/90000 for RTP video)
 *   48   monotonicNs           source  capture time, CLOCK_MONOTONIC, ns
 *   56   wallNs                source  capture time, CLOCK_REALTIME, ns since
 *                                      1970 (UTC); only for naming and
 *                                      showing; the monotonic one orders
 *   64   sequence              source  counts from 0 per stream, + 1 per frame
 *                                      posted or refused: a gap is a lost frame
 *                                      (an end of stream carries the next
 *                                      frame's number and takes none)
 *   72   parametersGeneration  source  the generation of the parameters this
 *                                      frame was coded with
 *   76   dataSize              source  bytes of codec data
 *   80   dataAddress           source  version 2 on: with ZELK_FRAME_DATA_AT_
 *                                      ADDRESS the address of the codec data
 *                                      in this process, else 0 (the data
 *                                      follows the header)
 *
 * Where the data is: one rule, in zelk_read_frame(), which every reader
 * uses. Without ZELK_FRAME_DATA_AT_ADDRESS (every version 1 frame) the data
 * is in the payload at `size`; with it, the payload is the header alone and
 * the data is at dataAddress. Such a frame is posted with
 * zelkserver_post_external (zero_copy.h) by a source whose data sits in a
 * buffer it cannot put a header in front of (a demuxer's refcounted
 * packet): the one external payload is the header block, and its release
 * frees the block and the data together. So the data lives exactly as long
 * as the payload, and a receiver that keeps the payload (retain = 1) keeps
 * the data with it, as for any frame. What a receiver must not do is copy
 * the payload's bytes and keep the copy past its release: the copy would
 * point at freed data. A plugin that forwards a frame re-packs it with the
 * data behind the header (zelk_media_pack). The release runs on the thread
 * where the frame's last holder let go (zero_copy.h): the core's delivery
 * thread when no receiver kept the frame, else the thread that posted the
 * last keeper's release (a recorder's writer thread), or the thread that
 * stops the server.
 *
 * ZelkStreamParameters (112 bytes in both builds), then extradataSize bytes
 * of codec configuration (H.264: SPS and PPS; Annex B or avcC, as the source
 * got them):
 *
 *   off  field          meaning
 *   0    size           sizeof(ZelkStreamParameters): where extradata starts
 *   4    version        ZELK_STREAM_PARAMETERS_VERSION
 *   8    streamId       the stream's bus source ID
 *   12   generation     from 1; + 1 whenever any field or the extradata changes
 *   16   codec          ZELK_CODEC_*
 *   20   width, height  pixels
 *   28   frameRateNum   frames per second as a fraction; 0/1 when unknown
 *   32   frameRateDen
 *   36   timeBaseNum    the time base of the frames' pts, dts and duration
 *   40   timeBaseDen
 *   44   extradataSize  bytes after the block
 *   48   name           the stream's name (the camera's), NUL-terminated
 *
 * An event is one line "<what> key=value key=value ...", the values without
 * blanks but for the last key, which may be "path" and runs to the end. The
 * words of <what> are ZELK_EVENT_* below.
 *
 * Rules for receivers (the plugin guide's "media" chapter says why):
 * - Start writing a stream only at a key frame that follows its parameters.
 * - ZELK_FRAME_DISCONTINUITY: the source lost the stream and found it again
 *   (pts and dts start again anywhere); cut here, never bridge the gap.
 * - When a receiver must drop, it drops from the frame it cannot take up to
 *   the next key frame: a P-frame alone depends on the frames before it.
 * - ZELK_FRAME_END_OF_STREAM: the stream ends here (the source lost its
 *   camera, or stops); the frame has no data. Close what you write of it.
 *
 * Compiles as C99 and as C++.
 */
#ifndef ZELK_MEDIA_H
#define ZELK_MEDIA_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <zelkserver/message.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_TYPE_MEDIA_FRAME 0x01000800u  /* with FLAG_MASK0: a stream message */
#define ZELK_TYPE_MEDIA_PARAMS 0x01001000u /* with FLAG_MASK1: never refused */
#define ZELK_TYPE_MEDIA_EVENT 0x01002000u  /* with FLAG_MASK6: a line of text */

/* The subscription mask values a receiver sets (PluginInfo.masks[k]). */
#define ZELK_MEDIA_FRAME_MASK 0x02000800u  /* masks[0] */
#define ZELK_MEDIA_PARAMS_MASK 0x02001000u /* masks[1] */
#define ZELK_MEDIA_EVENT_MASK 0x02002000u  /* masks[6] */

#define ZELK_FRAME_HEADER_VERSION 2u
#define ZELK_FRAME_HEADER_V1_SIZE 80u /* the first layout: up to dataSize */
#define ZELK_STREAM_PARAMETERS_VERSION 1u

#define ZELK_NO_TIME INT64_MIN

/* ZelkFrameHeader.flags */
#define ZELK_FRAME_KEY 0x01u           /* decodes on its own (IDR) */
#define ZELK_FRAME_CONFIG 0x02u        /* carries in-band codec configuration */
#define ZELK_FRAME_DISCONTINUITY 0x04u /* first frame after a gap of the source */
#define ZELK_FRAME_CORRUPT 0x08u       /* the source saw it damaged */
#define ZELK_FRAME_END_OF_STREAM 0x10u /* no data: the stream ends */
#define ZELK_FRAME_TIME_GUESSED 0x20u  /* the source had no time and gave one */
#define ZELK_FRAME_DATA_AT_ADDRESS 0x40u /* version 2 on: the data is at dataAddress */

/* ZelkStreamParameters.codec */
#define ZELK_CODEC_UNKNOWN 0u
#define ZELK_CODEC_H264 1u
#define ZELK_CODEC_H265 2u
#define ZELK_CODEC_MJPEG 3u

#define ZELK_STREAM_NAME_SIZE 64u

/* Event words. */
#define ZELK_EVENT_STREAM_LOST "stream lost"
#define ZELK_EVENT_STREAM_RESTORED "stream restored"
#define ZELK_EVENT_SEGMENT_CLOSED "segment closed"

typedef struct ZelkFrameHeader {
    uint32_t size;
    uint32_t version;
    uint32_t streamId;
    uint32_t flags;
    int64_t pts;
    int64_t dts;
    int64_t duration;
    uint32_t timeBaseNum;
    uint32_t timeBaseDen;
    int64_t monotonicNs;
    int64_t wallNs;
    uint64_t sequence;
    uint32_t parametersGeneration;
    uint32_t dataSize;
    uint64_t dataAddress;
} ZelkFrameHeader;

typedef struct ZelkStreamParameters {
    uint32_t size;
    uint32_t version;
    uint32_t streamId;
    uint32_t generation;
    uint32_t codec;
    uint32_t width;
    uint32_t height;
    uint32_t frameRateNum;
    uint32_t frameRateDen;
    uint32_t timeBaseNum;
    uint32_t timeBaseDen;
    uint32_t extradataSize;
    char name[ZELK_STREAM_NAME_SIZE];
} ZelkStreamParameters;

ZELK_STATIC_ASSERT(sizeof(ZelkFrameHeader) == 88, "frame header is 88 bytes");
ZELK_STATIC_ASSERT(offsetof(ZelkFrameHeader, pts) == 16, "pts at 16");
ZELK_STATIC_ASSERT(offsetof(ZelkFrameHeader, monotonicNs) == 48, "monotonicNs at 48");
ZELK_STATIC_ASSERT(offsetof(ZelkFrameHeader, dataSize) == 76, "dataSize at 76");
ZELK_STATIC_ASSERT(offsetof(ZelkFrameHeader, dataAddress) == ZELK_FRAME_HEADER_V1_SIZE, "dataAddress at 80");
ZELK_STATIC_ASSERT(sizeof(ZelkStreamParameters) == 112, "parameters are 112 bytes");
ZELK_STATIC_ASSERT(offsetof(ZelkStreamParameters, name) == 48, "name at 48");

/* A header with size, version and every time unknown. */
static inline ZelkFrameHeader zelk_frame_header(uint32_t streamId)
{
    ZelkFrameHeader header;
    memset(&header, 0, sizeof header);
    header.size = sizeof header;
    header.version = ZELK_FRAME_HEADER_VERSION;
    header.streamId = streamId;
    header.pts = ZELK_NO_TIME;
    header.dts = ZELK_NO_TIME;
    header.timeBaseDen = 1;
    return header;
}

static inline ZelkStreamParameters zelk_stream_parameters(uint32_t streamId, const char *name)
{
    ZelkStreamParameters parameters;
    memset(&parameters, 0, sizeof parameters);
    parameters.size = sizeof parameters;
    parameters.version = ZELK_STREAM_PARAMETERS_VERSION;
    parameters.streamId = streamId;
    parameters.frameRateDen = 1;
    parameters.timeBaseDen = 1;
    if (name != NULL) {
        size_t length = strlen(name);
        if (length >= ZELK_STREAM_NAME_SIZE)
            length = ZELK_STREAM_NAME_SIZE - 1;
        memcpy(parameters.name, name, length);
    }
    return parameters;
}

#if defined(CLOCK_MONOTONIC)
/* Both clocks now, in nanoseconds, for monotonicNs and wallNs (where
 * <time.h> gives the POSIX clocks: C++, gnu99, or _POSIX_C_SOURCE set). */
static inline void zelk_capture_times(ZelkFrameHeader *header)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    header->monotonicNs = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    clock_gettime(CLOCK_REALTIME, &now);
    header->wallNs = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}
#endif

/* Writes block (blockSize bytes) and then data into out, which holds
 * outSize bytes; returns the bytes written, 0 when out is too small. The
 * payload of a frame or of parameters. */
static inline size_t zelk_media_pack(void *out, size_t outSize, const void *block, size_t blockSize,
                                     const void *data, size_t dataSize)
{
    if (out == NULL || blockSize > outSize || dataSize > outSize - blockSize)
        return 0;
    memcpy(out, block, blockSize);
    if (dataSize != 0)
        memcpy((uint8_t *)out + blockSize, data, dataSize);
    return blockSize + dataSize;
}

/* Reads the header of a frame payload of payloadSize bytes, of any version
 * from 1 on (the fields a shorter header lacks read as 0). 0 with *header
 * filled and *data and *dataSize set to the codec data, wherever it is
 * (the rule above); -1 when the payload is too short for the header it
 * claims, is of an older layout than version 1, or the data runs past the
 * payload or has no address. */
static inline int zelk_read_frame(const void *payload, size_t payloadSize, ZelkFrameHeader *header,
                                  const uint8_t **data, size_t *dataSize)
{
    uint32_t size = 0;
    if (payload == NULL || payloadSize < 8)
        return -1;
    memcpy(&size, payload, sizeof size);
    if (size < ZELK_FRAME_HEADER_V1_SIZE || size > payloadSize)
        return -1;
    memset(header, 0, sizeof *header);
    memcpy(header, payload, size < sizeof *header ? size : sizeof *header);
    if (header->version < 1)
        return -1;
    if ((header->flags & ZELK_FRAME_DATA_AT_ADDRESS) != 0) {
        if (header->version < 2 || size < sizeof *header || (header->dataAddress == 0 && header->dataSize != 0))
            return -1;
        *data = (const uint8_t *)(uintptr_t)header->dataAddress;
    } else {
        if (header->dataSize > payloadSize - size)
            return -1;
        *data = (const uint8_t *)payload + size;
    }
    *dataSize = header->dataSize;
    return 0;
}

/* Reads a parameters payload the same way: -1 when it is too short, or the
 * extradata runs past it. The name is always NUL-terminated afterwards. */
static inline int zelk_read_parameters(const void *payload, size_t payloadSize,
                                       ZelkStreamParameters *parameters,
                                       const uint8_t **extradata, size_t *extradataSize)
{
    uint32_t size = 0;
    if (payload == NULL || payloadSize < 8)
        return -1;
    memcpy(&size, payload, sizeof size);
    if (size < sizeof(ZelkStreamParameters) || size > payloadSize)
        return -1;
    memcpy(parameters, payload, sizeof *parameters);
    if (parameters->version < 1 || parameters->extradataSize > payloadSize - size)
        return -1;
    parameters->name[ZELK_STREAM_NAME_SIZE - 1] = '\0';
    *extradata = (const uint8_t *)payload + size;
    *extradataSize = parameters->extradataSize;
    return 0;
}

/* Whether an event line (size bytes, no NUL needed) is of the kind `what`
 * (ZELK_EVENT_*): it starts with the words and ends or goes on with a blank. */
static inline int zelk_event_is(const char *line, size_t size, const char *what)
{
    size_t length = strlen(what);
    return size >= length && memcmp(line, what, length) == 0 &&
           (size == length || line[length] == ' ');
}

#ifdef __cplusplus
}
#endif

#endif /* ZELK_MEDIA_H */
