// reply_waiters.cpp - one reply of a request in flight at a time.
#include "core/reply_waiters.h"

#include "threads/scoped_count.h"

namespace {
constexpr uint16_t ONLY_WAITER = 0;
}

struct ReplyWaiters::ReplyWaiter {
    zelk::Semaphore semaphore{1};
    // Whether a reply is in flight, and its bus copy. The flag is what counts:
    // a payload-less reply in flight has a null copy, just like no reply.
    bool inFlight = false;
    const void *replyInFlight = nullptr;
};

struct ReplyWaiters::RequestEntry {
    bool completed = false;
    std::map<uint16_t, std::unique_ptr<ReplyWaiter>> waiters;
};

ReplyWaiters::ReplyWaiters(std::chrono::milliseconds longWait) : longWaitLength(int(longWait.count())) {}
ReplyWaiters::~ReplyWaiters() = default;

// Caller holds the mutex.
ReplyWaiters::ReplyWaiter *ReplyWaiters::findWaiter(uint32_t requestId)
{
    auto entry = requests.find(requestId);
    if (entry == requests.end())
        return nullptr;
    auto waiter = entry->second->waiters.find(ONLY_WAITER);
    return waiter == entry->second->waiters.end() ? nullptr : waiter->second.get();
}

// Caller holds the mutex.
void ReplyWaiters::giveBack(ReplyWaiter &waiter)
{
    if (waiter.inFlight && waiter.replyInFlight != nullptr)
        inFlightByPayload.erase(waiter.replyInFlight);
    waiter.inFlight = false;
    waiter.replyInFlight = nullptr;
    waiter.semaphore.post();
}

void ReplyWaiters::openRequest(uint32_t requestId)
{
    ReplyWaiter *waiter;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (shutdown)
            return;
        waiter = findWaiter(requestId);
        if (waiter == nullptr) {
            // Entry and waiter are made together before insertion, so a
            // failed allocation leaves no half-made entry behind.
            auto entry = std::make_unique<RequestEntry>();
            auto fresh = std::make_unique<ReplyWaiter>();
            waiter = fresh.get();
            entry->waiters.emplace(ONLY_WAITER, std::move(fresh));
            requests.emplace(requestId, std::move(entry));
            ++open;
        }
    }
    // Waiters are never removed while the registry lives, so the wait may
    // run without the mutex.
    waiter->semaphore.wait();
    std::lock_guard<std::mutex> lock(mutex);
    giveBack(*waiter);
}

bool ReplyWaiters::acceptReply(uint32_t requestId, void *payload, uint32_t replierId)
{
    ReplyWaiter *waiter;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (shutdown)
            return false;
        waiter = findWaiter(requestId);
        if (waiter == nullptr)
            return false;
    }
    waitForTurn(*waiter, requestId, replierId);
    std::lock_guard<std::mutex> lock(mutex);
    if (shutdown || requests.find(requestId)->second->completed) {
        // Pass the wake-up on to the next blocked replier; the mark of a
        // reply still in flight stays as it is.
        waiter->semaphore.post();
        return false;
    }
    if (payload != nullptr) {
        try {
            inFlightByPayload.emplace(payload, waiter);
        } catch (...) {
            waiter->semaphore.post();
            throw;
        }
    }
    waiter->inFlight = true;
    waiter->replyInFlight = payload;
    return true;
}

// Takes the waiter; a wait longer than the long wait is told once.
void ReplyWaiters::waitForTurn(ReplyWaiter &waiter, uint32_t requestId, uint32_t replierId)
{
    if (waiter.semaphore.tryWait())
        return;
    // Counted while it waits, also when a cancelled poster is unwound.
    const zelk::ScopedCount waitingHere(waiting);
    if (!waiter.semaphore.waitFor(longWaitLength)) {
        const void *inFlight;
        {
            std::lock_guard<std::mutex> lock(mutex);
            inFlight = waiter.replyInFlight;
        }
        if (onLongWait)
            onLongWait(requestId, replierId, inFlight);
        waiter.semaphore.wait();
    }
}

std::size_t ReplyWaiters::openRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    return open;
}

std::size_t ReplyWaiters::knownRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
}

std::size_t ReplyWaiters::repliesInFlight()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t inFlight = 0;
    for (const auto &[id, entry] : requests)
        for (const auto &[number, waiter] : entry->waiters)
            inFlight += waiter->inFlight ? 1 : 0;
    return inFlight;
}

bool ReplyWaiters::forgetRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &[id, entry] : requests)
        for (const auto &[number, waiter] : entry->waiters)
            if (waiter->inFlight)
                return false;
    if (waiting.load() != 0 || !inFlightByPayload.empty())
        return false;
    requests.clear();
    open = 0;
    return true;
}

void ReplyWaiters::completeRequest(uint32_t requestId)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto entry = requests.find(requestId);
    if (entry == requests.end())
        return;
    if (!entry->second->completed)
        --open;
    entry->second->completed = true;
    for (auto &[number, waiter] : entry->second->waiters)
        waiter->semaphore.post();
}

void ReplyWaiters::releaseReply(uint32_t requestId, void *payload)
{
    std::lock_guard<std::mutex> lock(mutex);
    ReplyWaiter *waiter = findWaiter(requestId);
    if (waiter != nullptr && waiter->inFlight && waiter->replyInFlight == payload)
        giveBack(*waiter);
}

void ReplyWaiters::releaseReplyAny(void *payload)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = inFlightByPayload.find(payload);
    if (found != inFlightByPayload.end())
        giveBack(*found->second);
}

void ReplyWaiters::shutDown()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (shutdown)
        return;
    shutdown = true;
    open = 0;
    // Each post wakes one blocked poster, which passes it on when it leaves.
    for (auto &[id, entry] : requests) {
        entry->completed = true;
        for (auto &[number, waiter] : entry->waiters)
            waiter->semaphore.post();
    }
}
