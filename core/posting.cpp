// posting.cpp - postMessage: the one entry through which anything reaches the bus.
//
// A post is decided by its kind: a release lets go of a held payload, a
// sourced message is queued for delivery, a completion ends a request, and
// anything else from source 0 is a request fanned out to Read call threads.
// The status is written on every call and 0 is returned; no exception ever
// leaves postMessage, since its callers are plugins. The one thing that does
// pass is the unwind of a plugin thread cancelled while its post waits: it
// must, or the process ends; every wait it can leave gives back what it took.
#include <cstring>
#include <exception>
#include <new>

#include "core/bus.h"
#include "pluginhost/call_thread.h"

namespace {

// Whether the row takes a request with match value m and these flags.
bool answersRequest(const PluginEntry &row, uint32_t flags, uint32_t m)
{
    return row.hasLibrary() && !row.unloading.load(std::memory_order_acquire) &&
           row.info.acceptsRead != 0 && row.exports(ENTRY_READ) &&
           messageMatchesMasks(flags, m, row.info.masks);
}

// Runs its action when it goes out of scope, unless dismissed first.
template <class Action> class GivenBackUnlessDismissed {
public:
    explicit GivenBackUnlessDismissed(Action &action) : action(action) {}
    ~GivenBackUnlessDismissed()
    {
        if (!dismissed)
            action();
    }
    GivenBackUnlessDismissed(const GivenBackUnlessDismissed &) = delete;
    GivenBackUnlessDismissed &operator=(const GivenBackUnlessDismissed &) = delete;
    void dismiss() { dismissed = true; }

private:
    Action &action;
    bool dismissed = false;
};

// A zero-copy post of anything but a sourced message with a payload.
constexpr int MESSAGE_NOT_HANDED_OVER = -1;

} // namespace

int32_t Bus::postMessage(const Message *message, PostResult *result)
{
    PayloadHandover copying;
    return postMessage(message, result, copying);
}

int32_t Bus::postMessage(const Message *message, PostResult *result, PayloadHandover &how)
{
    int32_t status;
    const int kind = messageKind(message);
    try {
        // Only a sourced message with a payload can hand one over.
        const bool handedOver = how.way != PayloadHandover::Way::Copy;
        switch (handedOver && !(kind == MESSAGE_SOURCED && carriesPayload(message)) ? MESSAGE_NOT_HANDED_OVER : kind) {
        case MESSAGE_NOT_HANDED_OVER:
            status = POST_NOT_ZERO_COPY;
            break;
        case MESSAGE_RELEASE:
            status = postRelease(*message);
            break;
        case MESSAGE_SOURCED:
            status = postSourced(*message, how);
            break;
        case MESSAGE_COMPLETION:
            replyWaiters.completeRequest(message->requestId);
            wakeDelivery();
            status = POST_OK;
            break;
        default:
            status = postRequest(*message);
            break;
        }
    } catch (const std::exception &) {
        // Each step gives back what it took before it can throw; this only
        // keeps an unforeseen failure from crossing into the plugin. Only
        // the library's exceptions are caught: the unwind of a cancelled
        // thread is none of them and passes on (a catch-all would end the
        // process when it is not thrown on, and naming it in a handler binds
        // a reference to no object).
        status = POST_NO_MEMORY;
    }
    // A queued message was counted by postSourced (and counts for its
    // source's row when delivered). A refusal is rare: only then is the
    // source looked up for its row.
    if (kind != MESSAGE_SOURCED || status != POST_OK) {
        counters.countOther(kind, status);
        if (status != POST_OK)
            board.countRefused(kind, status, message->sourceId);
    }
    result->status = status;
    return 0;
}

int32_t Bus::postRelease(const Message &release)
{
    void *payload = release.payload;
    if (payload != nullptr && holders.releaseHolder(payload, release.sourceId)) {
        // The waiter first: once freed, the address may at once come back
        // as another reply's bus copy, which this must not set free.
        replyWaiters.releaseReplyAny(payload);
        payloadHeap.release(payload);
    }
    // The delivery thread is not woken: a release queues nothing for it,
    // and a recorder that releases each frame soon after its Write would
    // wake it once more per frame for an empty round.
    return POST_OK;
}

int32_t Bus::postSourced(const Message &posted, PayloadHandover &how)
{
    // The record goes straight from the poster into its queue slot; only
    // the payload fields differ there (the bus copy or the handed-over
    // payload, or none).
    if (gate.closed())
        return POST_STOPPING; // the cheap look; the gate below decides
    const uint32_t source = posted.sourceId;
    // A handed-over payload is taken first: one that cannot be handed over
    // is refused before it counts for an admission. Every refusal after
    // this gives it back to its caller.
    const bool handedOver = how.way != PayloadHandover::Way::Copy;
    void *copy = nullptr;
    if (handedOver && (copy = payloadHeap.take(posted.payload, posted.payloadSize, how)) == nullptr)
        return how.noMemory ? POST_NO_MEMORY : POST_NOT_ZERO_COPY;
    bool counted = false;
    if (isStreamMessage(&posted)) {
        const int32_t admitted = admissions.admit(source, opensStream(&posted), isThrottling());
        if (admitted != POST_OK) {
            payloadHeap.giveBack(copy, how);
            return admitted;
        }
        counted = true;
    }

    uint32_t copySize = handedOver ? posted.payloadSize : 0;
    if (!handedOver && carriesPayload(&posted)) {
        copy = payloadHeap.copy(posted.payload, posted.payloadSize);
        if (copy == nullptr) {
            if (counted)
                admissions.close(source);
            return POST_NO_MEMORY;
        }
        copySize = posted.payloadSize;
    }

    // Gives back what this post took when it cannot go on for lack of memory.
    auto outOfMemory = [&] {
        payloadHeap.giveBack(copy, how);
        if (counted)
            admissions.close(source);
        return POST_NO_MEMORY;
    };

    const uint32_t requestId = posted.requestId;
    const bool reply = requestId != 0;
    if (reply) {
        // The wait for the reply's turn is left by its answer, by a lack of
        // memory or by the unwind of a cancelled poster; all but the answer
        // give back what this post took.
        GivenBackUnlessDismissed giveBack(outOfMemory);
        try {
            const bool accepted = replyWaiters.acceptReply(requestId, copy, source);
            giveBack.dismiss();
            if (!accepted) {
                payloadHeap.giveBack(copy, how);
                return POST_NO_REQUEST; // a counted message keeps its count
            }
        } catch (const std::bad_alloc &) {
            return POST_NO_MEMORY; // given back as the guard goes
        }
    }

    // Past the wait for a reply's turn, which depends on delivery: inside
    // the gate a post only writes its record, so the stop's wait for the
    // gate to empty is short.
    const PostGatePass pass(gate);
    if (!pass || !messageQueue.push(posted, copy, copySize)) {
        if (reply)
            replyWaiters.releaseReply(requestId, copy);
        outOfMemory(); // gives back the copy and the admission
        return pass ? POST_NO_MEMORY : POST_STOPPING;
    }
    // Bytes handed over count as queued, not as copied.
    counters.countQueued(handedOver ? 0 : copySize);
    wakeDeliveryForQueued();
    return POST_OK;
}

int32_t Bus::postRequest(const Message &request)
{
    try {
        replyWaiters.openRequest(request.requestId);
    } catch (const std::bad_alloc &) {
        return POST_NO_MEMORY;
    }
    const uint32_t m = requestMatchValue(request.type);
    plugins.forEachLocked([&](PluginEntry &row) {
        if (answersRequest(row, request.flags, m))
            StartRequestReadThread(row, request);
    });
    wakeDelivery();
    return POST_OK;
}
