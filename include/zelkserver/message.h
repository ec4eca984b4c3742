/* message.h - the bus message record, post results and routing rules.
 *
 * Everything that travels on the bus is a Message handed to the post function
 * together with a PostResult that the core fills in. This header is part of
 * the plugin interface: it compiles as C99 and as C++.
 *
 * Message (size word = sizeof(Message): 184 in a 32-bit build, 192 in 64-bit)
 *
 *   off32 off64 field        set by   meaning
 *   0     0     size         poster   sizeof(Message); ignored by the core
 *   4     4     version      poster   MESSAGE_VERSION; ignored by the core
 *   8     8     payloadSize  poster   payload bytes; 0 = no payload
 *   12    16    payload      poster   payload address or NULL. A payload is
 *                                     carried only when both this is non-NULL
 *                                     and payloadSize is non-zero.
 *   16    24    sourceId     poster   bus ID of the sender; 0 marks a request
 *                                     or completion; in a release, the holder
 *                                     that lets go. Core notices: CORE_ID.
 *   20    28    requestId    poster   ties request, replies, completion; else 0
 *   24    32    flags        poster   FLAG_* below
 *   28    36    type         poster   type class in bits 24..31, type bits 0..23
 *   32    40    typeData     poster   152 bytes of the type's own data, copied
 *                                     unchanged into every Write delivery
 *   50    58    streamOpen   poster   typeData[18]; exactly 1 opens (or re-opens)
 *                                     the sender's stream admission
 *
 * A poster zero-fills the record, then sets size, version and what it uses.
 * The core copies the payload during the post call: the poster may reuse or
 * free its own buffer as soon as the post function returns.
 *
 * PostResult (12 bytes in both builds)
 *
 *   off  field    set by  meaning
 *   0    size     poster  sizeof(PostResult); ignored by the core
 *   4    version  poster  POST_RESULT_VERSION; ignored by the core
 *   8    status   core    POST_* below, written on every call
 */
#ifndef ZELK_MESSAGE_H
#define ZELK_MESSAGE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MESSAGE_VERSION 1u
#define POST_RESULT_VERSION 1u
#define MESSAGE_TYPE_DATA_SIZE 152u
#define MESSAGE_STREAM_OPEN_INDEX 18u /* streamOpen = typeData[18] */

/* The core's own bus ID: source of every core notice, holder ID of the core's
 * hold during a delivery. Written as a signed XML integer: "-2147483648". */
#define CORE_ID 0x80000000u

typedef struct Message {
    uint32_t size;
    uint32_t version;
    uint32_t payloadSize;
    void *payload;
    uint32_t sourceId;
    uint32_t requestId;
    uint32_t flags;
    uint32_t type;
    uint8_t typeData[MESSAGE_TYPE_DATA_SIZE];
} Message;

typedef struct PostResult {
    uint32_t size;
    uint32_t version;
    int32_t status;
} PostResult;

/* The post function a plugin receives in its LoadContext. Callable from any
 * thread, also from inside the plugin's own entry points. Always returns 0;
 * the outcome is in result->status. */
typedef int32_t (*PostFunctionPtr)(const Message *message, PostResult *result);

/* Flags: mask selectors (FLAG_MASK0..8 select subscription masks 0..8) and
 * delivery controls. */
#define FLAG_MASK0 0x001u
#define FLAG_MASK1 0x002u
#define FLAG_MASK2 0x004u
#define FLAG_MASK3 0x008u
#define FLAG_MASK4 0x010u
#define FLAG_MASK5 0x020u
#define FLAG_MASK6 0x040u
#define FLAG_MASK7 0x080u
#define FLAG_IOCTL_OTHERS 0x100u /* IOCTL op 2 to every plugin but the source */
#define FLAG_RELEASE 0x200u      /* only as the whole flags word: a release */
#define FLAG_MASK8 0x400u
#define FLAG_IOCTL_ALL 0x800u    /* IOCTL op 3 to every plugin not given op 2 */
#define FLAG_COMPLETE 0x1000u    /* only as the whole flags word, sourceId 0 */
#define MASK_COUNT 9u

/* Type words. A message is a stream message when its flags hold FLAG_MASK0
 * and its type holds TYPE_STREAM_CLASS. */
#define TYPE_CLASS_BITS 0xFF000000u
#define TYPE_BITS 0x00FFFFFFu
#define TYPE_STREAM_CLASS 0x01000000u
#define TYPE_XML_DOCUMENT 0x01000010u /* payload: a printed XML document */
#define TYPE_TEXT 0x01000002u         /* payload: one line of 8-bit text */

/* Post statuses. */
#define POST_OK 0
#define POST_NO_REQUEST 1      /* reply to a request never opened or completed */
#define POST_NOT_ADMITTED 3    /* stream message without an open admission */
#define POST_ADMISSION_LIMIT 4 /* admission counted its limit; now closed */
#define POST_THROTTLED 5       /* stream message while memory is short */
#define POST_NO_MEMORY (-1)    /* the payload copy could not be allocated */
/* A sourced message posted once the server's stop has begun: the stop
 * delivers only what was queued before it, so this one is discarded (a
 * stream admission it opened or counted is closed). Also from a plugin's
 * own thread, from inside a delivery during the stop and from Close. */
#define POST_STOPPING 6
#define POST_NOT_ZERO_COPY 7   /* zero_copy.h: no payload that could be handed over */

/* A zero-filled record with size, version and the routing words set: the
 * usual start of every post. */
static inline Message blankMessage(uint32_t sourceId, uint32_t flags, uint32_t type)
{
    Message message;
    memset(&message, 0, sizeof message);
    message.size = sizeof(Message);
    message.version = MESSAGE_VERSION;
    message.sourceId = sourceId;
    message.flags = flags;
    message.type = type;
    return message;
}

/* The flag bit that selects subscription mask k (0..8). */
static inline uint32_t maskSelector(unsigned k)
{
    return k < 8u ? (1u << k) : FLAG_MASK8;
}

/* Match value used when queued messages are delivered: the type class moves
 * one bit up (bit 31 is lost, bit 24 of the result is always 0). */
static inline uint32_t deliveryMatchValue(uint32_t type)
{
    return ((type & TYPE_CLASS_BITS) << 1) | (type & TYPE_BITS);
}

/* Match value used when requests are fanned out to Read calls: the type class
 * moves one bit down (bit 24 lands on, and merges with, type bit 23). */
static inline uint32_t requestMatchValue(uint32_t type)
{
    return ((type & TYPE_CLASS_BITS) >> 1) | (type & TYPE_BITS);
}

/* A subscriber matches when, for at least one mask selector present in flags,
 * its mask holds every bit of the match value. A match value of 0 matches any
 * mask, even 0; selectors absent from flags are not looked at. */
static inline int messageMatchesMasks(uint32_t flags, uint32_t matchValue,
                                      const uint32_t masks[MASK_COUNT])
{
    /* Bit k of selected stands for mask k: FLAG_MASK0..7 are bits 0..7 of
     * flags already, FLAG_MASK8 moves down to bit 8. Only the masks whose
     * selectors are present are looked at. */
    uint32_t selected = (flags & 0xFFu) | ((flags & FLAG_MASK8) ? 0x100u : 0u);
    for (; selected != 0; selected &= selected - 1u) {
#if defined(__GNUC__)
        const unsigned k = (unsigned)__builtin_ctz(selected); /* lowest selected mask */
#else
        unsigned k = 0;
        while (!(selected & (1u << k)))
            ++k;
#endif
        if ((masks[k] & matchValue) == matchValue)
            return 1;
    }
    return 0;
}

static inline int isStreamMessage(const Message *m)
{
    return (m->flags & FLAG_MASK0) && (m->type & TYPE_STREAM_CLASS);
}

static inline int opensStream(const Message *m)
{
    return m->typeData[MESSAGE_STREAM_OPEN_INDEX] == 1;
}

static inline int carriesPayload(const Message *m)
{
    return m->payload != NULL && m->payloadSize != 0;
}

/* The four kinds the core tells apart, tested in this order. */
typedef enum MessageKind {
    MESSAGE_RELEASE = 0,    /* flags exactly FLAG_RELEASE, any sourceId */
    MESSAGE_SOURCED = 1,    /* sourceId non-zero: queued and delivered */
    MESSAGE_COMPLETION = 2, /* sourceId 0, flags exactly FLAG_COMPLETE */
    MESSAGE_REQUEST = 3     /* sourceId 0, any other flags: fanned out to Read */
} MessageKind;

static inline MessageKind messageKind(const Message *m)
{
    if (m->flags == FLAG_RELEASE)
        return MESSAGE_RELEASE;
    if (m->sourceId != 0)
        return MESSAGE_SOURCED;
    if (m->flags == FLAG_COMPLETE)
        return MESSAGE_COMPLETION;
    return MESSAGE_REQUEST;
}

/* Layout checks: the record is a binary interface. */
#if defined(__cplusplus)
#define ZELK_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZELK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
ZELK_STATIC_ASSERT(sizeof(Message) == 184, "Message is 184 bytes");
ZELK_STATIC_ASSERT(offsetof(Message, payload) == 12, "payload at 12");
ZELK_STATIC_ASSERT(offsetof(Message, sourceId) == 16, "sourceId at 16");
ZELK_STATIC_ASSERT(offsetof(Message, requestId) == 20, "requestId at 20");
ZELK_STATIC_ASSERT(offsetof(Message, flags) == 24, "flags at 24");
ZELK_STATIC_ASSERT(offsetof(Message, type) == 28, "type at 28");
ZELK_STATIC_ASSERT(offsetof(Message, typeData) == 32, "typeData at 32");
#else
ZELK_STATIC_ASSERT(sizeof(Message) == 192, "Message is 192 bytes");
ZELK_STATIC_ASSERT(offsetof(Message, payload) == 16, "payload at 16");
ZELK_STATIC_ASSERT(offsetof(Message, sourceId) == 24, "sourceId at 24");
ZELK_STATIC_ASSERT(offsetof(Message, requestId) == 28, "requestId at 28");
ZELK_STATIC_ASSERT(offsetof(Message, flags) == 32, "flags at 32");
ZELK_STATIC_ASSERT(offsetof(Message, type) == 36, "type at 36");
ZELK_STATIC_ASSERT(offsetof(Message, typeData) == 40, "typeData at 40");
#endif
ZELK_STATIC_ASSERT(offsetof(Message, payloadSize) == 8, "payloadSize at 8");
ZELK_STATIC_ASSERT(sizeof(PostResult) == 12, "PostResult is 12 bytes");
ZELK_STATIC_ASSERT(offsetof(PostResult, status) == 8, "status at 8");

#ifdef __cplusplus
}
#endif

#endif /* ZELK_MESSAGE_H */
