// bus.cpp - the bus: construction and the drain of what was never delivered.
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

void Bus::DrainQueue()
{
    // Never delivered: the holders are not consulted, the copies go back.
    while (messageQueue.takeAll([this](const Message &message) {
        payloadHeap.release(message.payload);
        counters.countDrained();
    })) {
    }
}
