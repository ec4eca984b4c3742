// zero_copy_export.cpp - the zero-copy calls the server executable exports to
// its plugins (include/zelkserver/zero_copy.h).
//
// Alone in its file, as zelkserver_log is: the executable pulls them in by
// name, and the tools with stubs of their own do not get them. The buffers
// of zelkserver_payload_alloc are the process's (memory/zero_copy_buffers.h),
// so they may be freed with no core running; the posts go to the current
// core, as the post function's do.
#include <zelkserver/zero_copy.h>

#include <atomic>

#include <wx/log.h>

#include "core/bus.h"
#include "core/core.h"

namespace {

// Posts through the current core with the handover; without one, as the
// post function does, POST_NO_MEMORY (the payload stays the caller's).
int32_t postHandedOver(const Message *message, PostResult *result, PayloadHandover &how)
{
    if (message == nullptr || result == nullptr)
        return 0;
    if (!Core::withCurrent([&](Core &core) { core.bus().postMessage(message, result, how); }))
        result->status = POST_NO_MEMORY;
    return 0;
}

// A free of a buffer that is not the caller's is said once in the
// process's life: a plugin that does it does it again, every frame.
void logFreeOfBufferNotOwned(const void *payload)
{
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        return;
    wxLogWarning("zelkserver_payload_free(%p): not a buffer from zelkserver_payload_alloc that the caller "
                 "owns (freed already, or handed to the bus); ignored, and further ones are not logged",
                 payload);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void *zelkserver_payload_alloc(uint32_t size)
{
    return CallerBuffers::process().allocate(size);
}

extern "C" __attribute__((visibility("default"))) void zelkserver_payload_free(void *payload)
{
    if (payload != nullptr && !CallerBuffers::process().free(payload))
        logFreeOfBufferNotOwned(payload);
}

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_post_adopt(const Message *message,
                                                                               PostResult *result)
{
    PayloadHandover how;
    how.way = PayloadHandover::Way::Adopt;
    return postHandedOver(message, result, how);
}

extern "C" __attribute__((visibility("default"))) int32_t
zelkserver_post_external(const Message *message, PostResult *result, ZelkPayloadRelease release, void *opaque)
{
    PayloadHandover how;
    how.way = PayloadHandover::Way::External;
    how.release = release;
    how.opaque = opaque;
    if (release == nullptr && result != nullptr) {
        result->status = POST_NOT_ZERO_COPY; // nothing could tell the owner
        return 0;
    }
    return postHandedOver(message, result, how);
}
