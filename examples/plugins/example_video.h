/* example_video.h - the message types the video source and recorder examples
 * agree on. The core knows none of this: a type word, its typeData layout and
 * the mask a receiver subscribes with are conventions between plugins.
 *
 *   message              flags       type         payload
 *   video frame          FLAG_MASK0  0x01000100   width*height grey bytes
 *   status request       FLAG_MASK3  0x02000400   none (sourceId 0, a request)
 *   status reply         FLAG_MASK3  0x01000400   one line of text, no NUL
 *
 * A video frame is a stream message (FLAG_MASK0 and type bit 24): the core
 * admits it only through the source's open stream admission. Its typeData
 * starts with a VideoFrameInfo; typeData[18] is the core's streamOpen byte.
 */
#ifndef EXAMPLE_VIDEO_H
#define EXAMPLE_VIDEO_H

#include <string.h>

#include <zelkserver/message.h>

#define VIDEO_SOURCE_ID 0x00080000u
#define RECORDER_ID 0x00090000u

#define VIDEO_FRAME_TYPE 0x01000100u
#define RECORDER_STATUS_REQUEST_TYPE 0x02000400u
#define RECORDER_STATUS_TYPE 0x01000400u

/* One admission lets this many stream messages through: the opening one and
 * 766 more. The next one must open the admission again. */
#define STREAM_MESSAGES_PER_ADMISSION 767u

#define VIDEO_FOURCC_GREY 0x59455247u /* 'G' 'R' 'E' 'Y' */

/* typeData[0..15] of a video frame (typeData[18] is streamOpen). */
typedef struct VideoFrameInfo {
    uint32_t frameNumber; /* counts from 0 for each run of the source */
    uint16_t width;
    uint16_t height;
    uint32_t fourcc;      /* VIDEO_FOURCC_GREY: one byte per pixel */
    uint32_t milliseconds; /* since the source started */
} VideoFrameInfo;

ZELK_STATIC_ASSERT(sizeof(VideoFrameInfo) <= MESSAGE_STREAM_OPEN_INDEX,
                   "frame info ends before streamOpen");

static inline void putFrameInfo(uint8_t typeData[MESSAGE_TYPE_DATA_SIZE], const VideoFrameInfo *info)
{
    memcpy(typeData, info, sizeof *info);
}

static inline VideoFrameInfo frameInfoOf(const uint8_t typeData[MESSAGE_TYPE_DATA_SIZE])
{
    VideoFrameInfo info;
    memcpy(&info, typeData, sizeof info);
    return info;
}

#endif
