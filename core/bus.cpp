// bus.cpp - the bus: construction, the drain of what was never delivered,
// and what it keeps from one post to the next.
#include "core/bus.h"

Bus::Bus(PluginTable &plugins, const std::atomic<bool> &throttling, std::shared_ptr<PayloadHeap> heap,
         Timings timings)
    : queueTrigger(int(timings.deliveryLook.count())), plugins(plugins), throttling(throttling),
      replyWaiters(timings.blockedReplyAfter), heapOwner(std::move(heap)), payloadHeap(*heapOwner)
{
}

void Bus::onBlockedReply(std::function<void(uint32_t, uint32_t, const void *)> report)
{
    replyWaiters.onLongWait = std::move(report);
}

void Bus::drainQueue()
{
    // Never delivered: the holders are not consulted, the copies go back.
    while (messageQueue.takeAll([this](const Message &message) {
        payloadHeap.release(message.payload);
        counters.countDrained();
    })) {
    }
}

BusResidue Bus::residue()
{
    BusResidue left;
    left.queued = !messageQueue.empty();
    left.holding = !holders.holdsNothing();
    left.requestsKnown = replyWaiters.knownRequests();
    left.repliesInFlight = replyWaiters.repliesInFlight();
    left.repliesWaiting = replyWaiters.repliesWaiting();
    left.admissionsOpen = admissions.openCount();
    left.copiesLive = payloadHeap.copiesMade() - payloadHeap.copiesFreed();
    return left;
}

bool Bus::forgetRequestsAndAdmissions()
{
    BusResidue left = residue();
    left.requestsKnown = 0;
    left.admissionsOpen = 0;
    if (!left.none() || !replyWaiters.forgetRequests())
        return false;
    admissions.forgetAll();
    return true;
}
