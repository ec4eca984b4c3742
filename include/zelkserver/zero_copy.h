/* zero_copy.h - posting a payload without the copy.
 *
 * The post function copies every payload during the call. A plugin that
 * moves frames (tens a second, 10 KiB to a few MiB each) can hand its buffer
 * to the bus instead, in one of two ways. The server executable exports
 * these calls (the inspection tool exports stubs: no buffer, every post
 * refused); they may be called from any thread, from the start of Load to
 * the end of Unload.
 *
 *   call                               what it does
 *   zelkserver_payload_alloc(size)     a buffer of size bytes from the core's
 *                                      payload heap, owned by the caller; NULL
 *                                      when size is 0 or memory ran out
 *   zelkserver_payload_free(p)         gives such a buffer back; NULL is
 *                                      ignored. A buffer freed already, or
 *                                      handed to the bus, is not freed again:
 *                                      the first such call is logged, every
 *                                      one is ignored
 *   zelkserver_post_adopt(m, r)        posts m as the post function does, its
 *                                      payload being a buffer from
 *                                      zelkserver_payload_alloc that the
 *                                      caller owns, without copying it
 *   zelkserver_post_external(m, r,     posts m with a payload the core never
 *     release, opaque)                 owns: the bus reads it where it is, and
 *                                      calls release(opaque) once, when its
 *                                      last holder lets go
 *
 * Both posts take a sourced message (sourceId non-zero, not a release)
 * whose payload is set (payload non-NULL, payloadSize non-zero); for
 * zelkserver_post_adopt payloadSize is at most the size allocated. Anything
 * else is refused with POST_NOT_ZERO_COPY, as is an external payload whose
 * address is on the bus already (posted externally and not yet released).
 * A buffer the bus lets go (and one its caller frees) is kept for the next
 * zelkserver_payload_alloc of about the same size on the thread that
 * allocated it: a producer that allocates its frames on one thread gets its
 * own buffers back, without a trip through the allocator.
 *
 * Apart from that the message travels exactly as a copied one: stream
 * admissions and throttling decide as for the post function, the bus's
 * holders, Write's retain and the release message keep and let go of it as
 * of a copy, and a release by a plugin that does not hold it changes
 * nothing.
 *
 * Who owns the buffer
 *
 *   after                      adopt: the buffer          external: the buffer
 *   POST_OK                    the bus's: the caller      the caller's, but it
 *                              must not touch or free     must stay unchanged and
 *                              it again; the bus frees    valid until release
 *                              it after its last holder   (opaque) is called
 *   any other status           still the caller's (free   still the caller's;
 *                              it, or post it again)      release is not called
 *
 * release(opaque) is called exactly once for each external post that
 * returned POST_OK, on the thread where the last holder let go: the core's
 * delivery thread when no receiver kept the payload (right after the last
 * Write or IOCTL of the message returned), the thread that posted the
 * release message of the last keeper (which may be the caller's own thread,
 * inside its post), or the thread that stops the server for a message never
 * delivered. It must not block for long (on the delivery thread every
 * plugin waits meanwhile) and may call the post function. A payload that a
 * plugin still keeps when the server stops is not released (as a kept copy
 * is not freed).
 *
 * Compiles as C99 and as C++.
 */
#ifndef ZELK_ZERO_COPY_H
#define ZELK_ZERO_COPY_H

#include <stdint.h>

#include "message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once the last holder of an external payload let go. */
typedef void (*ZelkPayloadRelease)(void *opaque);

void *zelkserver_payload_alloc(uint32_t size);
void zelkserver_payload_free(void *payload);
/* Both write result->status (POST_* of message.h) and return 0. */
int32_t zelkserver_post_adopt(const Message *message, PostResult *result);
int32_t zelkserver_post_external(const Message *message, PostResult *result, ZelkPayloadRelease release,
                                 void *opaque);

#ifdef __cplusplus
}
#endif

#endif
