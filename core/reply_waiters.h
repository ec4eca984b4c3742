// reply_waiters.h - flow control of synchronous requests: at most one reply
// of a request in flight on the bus at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "threads/sync.h"

class ReplyWaiters {
public:
    ReplyWaiters();
    ~ReplyWaiters();

    // Creates the request's entry and waiter on first use; blocks while a
    // reply of this request is in flight.
    void openRequest(uint32_t requestId);
    // Takes the request's waiter for a reply whose bus copy is payload (may be
    // null). False when the request was never opened or is completed.
    bool acceptReply(uint32_t requestId, void *payload);
    // Marks the request completed and wakes a blocked replier.
    void completeRequest(uint32_t requestId);
    // After a delivered message's buffer was freed (or had none).
    void releaseReply(uint32_t requestId, void *payload);
    // After a release freed a buffer: frees every waiter whose reply it was.
    void releaseReplyAny(void *payload);
    // From now on every request counts as completed and nobody blocks.
    void shutDown();

private:
    struct ReplyWaiter;
    struct RequestEntry;
    std::mutex mutex;
    std::map<uint32_t, std::unique_ptr<RequestEntry>> requests;
};
