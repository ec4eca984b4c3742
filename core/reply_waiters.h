// reply_waiters.h - flow control of synchronous requests: at most one reply
// of a request in flight on the bus at a time.
//
// Per request ID an entry with a completed flag and one waiter: a semaphore
// of count 1 that a reply takes when it is accepted and that is given back
// when the reply's bus copy is freed. Entries live as long as the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "threads/sync.h"

class ReplyWaiters {
public:
    // A reply that waits longer than longWait for the previous one is told
    // to onLongWait.
    explicit ReplyWaiters(std::chrono::milliseconds longWait);
    ~ReplyWaiters();
    ReplyWaiters(const ReplyWaiters &) = delete;
    ReplyWaiters &operator=(const ReplyWaiters &) = delete;

    // Creates the request's entry and waiter on first use; blocks while a
    // reply of this request is in flight. May throw std::bad_alloc.
    void openRequest(uint32_t requestId);
    // Takes the request's waiter for a reply whose bus copy is payload (may be
    // null). False when the request was never opened or is completed. May
    // throw std::bad_alloc, with the waiter given back. A reply that waits
    // longer than longWait for the previous one is told to onLongWait
    // once (on the replier's thread, no lock held), then waits on.
    bool acceptReply(uint32_t requestId, void *payload, uint32_t replierId = 0);
    // Marks the request completed and wakes a blocked replier.
    void completeRequest(uint32_t requestId);
    // After a delivered message's buffer was freed (or had none): gives the
    // waiter back if that message was the request's reply in flight.
    void releaseReply(uint32_t requestId, void *payload);
    // After a release freed a buffer: frees every waiter whose reply it was.
    void releaseReplyAny(void *payload);
    // From now on every request counts as completed and nobody blocks.
    void shutDown();

    // Requests opened and not completed (kept as a count: the scheduler asks
    // every cycle, and a walk would grow with the IDs ever opened).
    std::size_t openRequests();
    // Request IDs ever opened (completed or not) and replies in flight.
    std::size_t knownRequests();
    std::size_t repliesInFlight();
    // Forgets every request ever opened, as if none had been, when no reply
    // is in flight and none waits (then nobody can be inside a wait); false,
    // changing nothing, otherwise. Only while no post runs.
    bool forgetRequests();
    // Reply posts waiting now for the previous reply of their request.
    int repliesWaiting() const { return waiting.load(std::memory_order_relaxed); }

    int longWaitMs() const { return longWaitLength; }
    // Set once, before any reply: request ID, replier, the reply in flight.
    std::function<void(uint32_t, uint32_t, const void *)> onLongWait;

private:
    struct ReplyWaiter;
    struct RequestEntry;
    ReplyWaiter *findWaiter(uint32_t requestId);
    void giveBack(ReplyWaiter &waiter);
    void waitForTurn(ReplyWaiter &waiter, uint32_t requestId, uint32_t replierId);

    std::mutex mutex;
    // Request ID -> entry. Hashed: no order of request IDs is ever observed,
    // and a lookup (two per reply) must not grow with the IDs ever opened.
    std::unordered_map<uint32_t, std::unique_ptr<RequestEntry>> requests;
    // Waiters whose reply in flight has a bus copy, by that copy: a release
    // finds its waiter without walking every request ever opened. A live copy
    // is the reply in flight of at most one waiter.
    std::unordered_map<const void *, ReplyWaiter *> inFlightByPayload;
    // Entries not completed.
    std::size_t open = 0;
    bool shutdown = false;
    const int longWaitLength;
    std::atomic<int> waiting{0};
};
